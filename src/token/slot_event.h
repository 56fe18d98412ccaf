// Something that happened to a slot, and the interfaces through which a slot hears and tells of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/cryptoki.h"

namespace qx {

struct SlotEvent {
  CK_SLOT_ID slot = 0;
  uint32_t code = 0;  // A SLOT_EVENT_ value.
  uint32_t param = 0;
  std::string device_path;
};

// The sessions and provider contexts of this process. Called with the slot's mutex held.
class SlotClients {
 public:
  [[nodiscard]] virtual size_t CountSessions(CK_SLOT_ID slot) const = 0;
  virtual void OnTokenRemoved(CK_SLOT_ID slot) = 0;

 protected:
  ~SlotClients() = default;
};

// The other processes that have loaded the library.
class SlotPeers {
 public:
  virtual void PostNotice(CK_SLOT_ID slot, uint32_t code, uint32_t param) = 0;
  // How many tokens have left the slot, by the table that all processes share. Takes no lock.
  [[nodiscard]] virtual uint32_t RemovalCount(CK_SLOT_ID slot) const = 0;

 protected:
  ~SlotPeers() = default;
};

}  // namespace qx
