// The provider contexts of this process, by handle.
//
// The table has a lock of its own. It may be taken under a slot's mutex, never the other way round.
#pragma once

#include <map>
#include <memory>

#include "platform/critical_section.h"
#include "platform/cryptoki.h"

namespace qx {

class ProviderContext;
class SlotManager;

class ProviderContextTable {
 public:
  explicit ProviderContextTable(const SlotManager& slots) : slots_(slots) {}

  // Null when the handles have run out: none is used twice.
  [[nodiscard]] std::shared_ptr<ProviderContext> CreateContext();
  // Null for an unknown handle. The context outlives its removal for as long as a call holds it.
  [[nodiscard]] std::shared_ptr<ProviderContext> FindContext(ULONG_PTR handle) const;
  // False for an unknown handle.
  bool RemoveContext(ULONG_PTR handle);
  // The slot's token has gone. The caller holds that slot's mutex.
  void DetachSlotContainers(CK_SLOT_ID slot);

 private:
  const SlotManager& slots_;
  mutable CriticalSection lock_;
  std::map<ULONG_PTR, std::shared_ptr<ProviderContext>> contexts_;
  ULONG_PTR next_provider_handle_ = 1;
};

}  // namespace qx
