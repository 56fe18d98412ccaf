// This process's four slots, kept in step with the USB bus and with every other process.
//
// The process that watches the bus records each arrival and removal in the shared table, applies it
// to its own slot, queues it for its waiters and sends a notice. The listener thread of every other
// process then applies and queues it there.
//
// Neither the monitor nor the listener ever waits for a slot, which a call may hold for minutes,
// nor reads a card, which may take seconds. The slot's follower applies each arrival and removal in
// turn. The monitor reads just enough of an arriving token to refuse another customer's, and a
// removal is told to the other processes at once.
//
// Callers hold no lock. A Slot that is handed out lives as long as the manager.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/critical_section.h"
#include "platform/named_mutex.h"
#include "platform/process_notifier.h"
#include "token/monitor/device_monitor.h"
#include "token/readers.h"
#include "token/shared_slot_table.h"
#include "token/slot.h"
#include "token/slot_event_queues.h"
#include "token/slot_follower.h"

namespace qx {

class SlotManager final : public SlotPeers, private DeviceObserver {
 public:
  explicit SlotManager(SlotClients& clients) : clients_(clients) {}
  // Waits for neither a slot's mutex nor the global one, which others may hold for minutes.
  ~SlotManager() { StopMonitor(); }

  // May be tried again after a failure.
  [[nodiscard]] CK_RV Initialize();
  void StartMonitor() { monitor_.Start(); }
  // Ends the monitor, the listener and the followers, after which the clients hear nothing more.
  // Safe under the loader lock.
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

  [[nodiscard]] CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID& slot) {
    return queues_.WaitForSlotEvent(flags, slot);
  }
  [[nodiscard]] CK_RV WaitForAuxEvent(CK_FLAGS flags, SlotEvent& event) {
    return queues_.WaitForAuxEvent(flags, event);
  }
  void WakeWaiters() { queues_.WakeWaiters(); }
  void ClearFinalizeFlag() { queues_.ClearFinalizeFlag(); }

  void PostNotice(CK_SLOT_ID slot, uint32_t code, uint32_t param) override;
  [[nodiscard]] std::optional<Occupant> OccupantOf(CK_SLOT_ID slot) const override {
    return table_.OccupantOf(slot);
  }
  [[nodiscard]] bool StillShows(CK_SLOT_ID slot, const Occupant& occupant) const override {
    return table_.StillShows(slot, occupant);
  }
  void FollowedAlone(CK_SLOT_ID slot) override { PostCatchUp(slot); }
  [[nodiscard]] std::optional<AskedCounts> AskedOf(CK_SLOT_ID slot) const override {
    return table_.AskedOf(slot);
  }
  void RaiseAsked(CK_SLOT_ID slot, NoticeAsks asks) override { table_.RaiseAsked(slot, asks); }

 private:
  // An arrival or a removal that the monitor has entered in the table.
  struct BusChange {
    SlotEvent event;
    std::optional<Occupant> arrival;  // What the table shows after an arrival.
    std::string former_path;          // What it showed before.
  };

  // What this process's waiters have been told of a slot: the token in it, and the changes that a
  // catch-up has told them of ahead of the notices, which then queue nothing.
  struct Reported {
    std::optional<Occupant> token;
    std::optional<Occupant> arrival_ahead;
    std::optional<uint32_t> removal_ahead;  // How many tokens the table counted as gone by then.
  };
  // An arrival or a removal as the table showed it when it was heard of.
  struct Heard {
    uint32_t code = 0;  // None for a catch-up.
    uint32_t departures = 0;
    std::optional<Occupant> arrival;
  };
  // A change's turn with the follower.
  struct InTurn {
    WaitLimit limit;
    Heard heard;
  };
  using Change = std::function<void(const InTurn& turn)>;

  void SyncSlotTable(bool first_process);
  [[nodiscard]] bool StartFollowers();
  void StopFollowers();
  SlotFollower& FollowerOf(CK_SLOT_ID slot) { return followers_[ReaderIndex(slot)]; }
  [[nodiscard]] WaitLimit FollowersLimit(CK_SLOT_ID slot) {
    return {.give_up = FollowerOf(slot).StopEvent()};
  }
  // Hands an arrival or a removal to the slot's follower, which counts as waiting until it is over.
  void FollowInTurn(const SlotEvent& event, Change apply);

  // On the monitor thread.
  PerReader<std::string> OnWatchBegins() override;
  void RaiseUntoldChanges(const Slot& slot);
  CK_RV OnDeviceEvent(const SlotEvent& event) override;
  [[nodiscard]] bool IsOtherCustomersToken(const std::string& path) const;
  void FollowBusChange(const BusChange& change);
  void Tell(const SlotEvent& event);

  // In the slot's turn.
  void FinishBusChange(const Slot& slot, const BusChange& change, CK_RV rv, const InTurn& turn);
  void TakeBackArrival(const BusChange& change);
  // `waiting` when the caller is a change that counts as waiting until it is over.
  void Report(const Slot& slot, const Heard& heard, bool waiting);
  void PostCatchUp(CK_SLOT_ID slot);
  void CatchUp(Slot& slot);

  // On the listener thread.
  void OnProcessNotice(ByteView message);
  void ApplyNotice(const SlotEvent& event);
  void ConnectMissedTokens();
  // Whether the table shows another token than the slot has connected, or none.
  [[nodiscard]] bool Lags(const Slot& slot) const;
  [[nodiscard]] std::atomic<int>& Waiting(const SlotEvent& event) {
    return waiting_[ReaderIndex(event.slot)][event.code == SLOT_EVENT_TOKEN_INSERTED ? 1 : 0];
  }
  [[nodiscard]] int CountWaitingChanges(CK_SLOT_ID slot) const {
    const auto& waiting = waiting_[ReaderIndex(slot)];
    return waiting[0] + waiting[1];
  }

  SlotClients& clients_;
  NamedMutex global_mutex_;  // Lets one process at a time start up.
  SharedSlotTable table_;
  SlotEventQueues queues_;

  PerReader<std::unique_ptr<Slot>> slots_;  // Never changed once `has_slots_` is set.
  std::atomic<bool> has_slots_ = false;
  std::atomic<bool> initialized_ = false;
  PerReader<Reported> reported_;  // Only the slot's follower uses it, once the slots exist.
  // Held while an arrival that the follower applied is checked and told, and while a removal is
  // told, so that a removal heard meanwhile goes out after the arrival, or the arrival not at all.
  PerReader<CriticalSection> telling_;
  PerReader<std::atomic<bool>> catching_up_{};  // A catch-up is posted and not yet over.
  // Removals and insertions, in that order, that have been handed to the follower and are not
  // applied yet. A new watcher does not raise them again, and a catch-up leaves the slot to them.
  PerReader<std::array<std::atomic<int>, 2>> waiting_{};
  PerReader<SlotFollower> followers_;

  ProcessNotifier notifier_;
  DeviceMonitor monitor_{*this};
};

}  // namespace qx
