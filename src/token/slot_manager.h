// This process's four slots, kept in step with the USB bus and with every other process.
//
// Callers hold no lock. A Slot that is handed out lives as long as the manager.
#pragma once

#include <string_view>
#include <vector>

#include "token/slot.h"

namespace qx {

class SlotManager final : public SlotPeers {
 public:
  explicit SlotManager(SlotClients& clients);
  ~SlotManager();

  // May be tried again after a failure.
  [[nodiscard]] CK_RV Initialize();
  void StartMonitor();
  // Ends the monitor and listener threads, after which the clients hear nothing more. Safe under
  // the loader lock.
  void StopMonitor();

  // Null for an unknown slot.
  [[nodiscard]] Slot* FindByHandle(CK_SLOT_ID id) const;
  [[nodiscard]] Slot* FindSlotByReaderName(std::string_view name) const;
  // In ascending order of id.
  [[nodiscard]] std::vector<Slot*> GetSlots(bool token_present_only) const;
  [[nodiscard]] CK_RV GetSlotList(bool token_present_only, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);

  // These take each slot's mutex in turn, so the caller must hold none.
  [[nodiscard]] std::vector<Slot*> FindSlotsWithContainer(std::string_view name) const;
  void RefreshAllSlots() const;

  [[nodiscard]] CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID& slot);
  [[nodiscard]] CK_RV WaitForAuxEvent(CK_FLAGS flags, SlotEvent& event);
  void WakeWaiters();
  void ClearFinalizeFlag();

  void PostNotice(CK_SLOT_ID slot, uint32_t code, uint32_t param) override;
  [[nodiscard]] uint32_t RemovalCount(CK_SLOT_ID slot) const override;
};

}  // namespace qx
