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
// What a process reports is decided by comparing, in the slot's turn, the stays that it has
// reported with the shared table's. A notice only makes it compare: heard late, early, twice or
// never, it changes nothing of what is reported.
//
// Callers hold no lock. A Slot that is handed out lives as long as the manager.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/copy_mender.h"
#include "platform/critical_section.h"
#include "platform/named_mutex.h"
#include "platform/process_notifier.h"
#include "platform/wait.h"
#include "token/monitor/device_monitor.h"
#include "token/monitor/judging_budget.h"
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
  // Ends the monitor, the listener, the followers and the mender, after which the clients hear
  // nothing more. Safe under the loader lock.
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
  void Accept(CK_SLOT_ID slot, const Occupant& occupant) override;
  [[nodiscard]] bool ShowsAcceptedToken(CK_SLOT_ID slot) const override {
    return table_.ShowsAcceptedToken(slot);
  }
  void FollowedAlone(CK_SLOT_ID slot) override { PostCatchUp(slot); }
  [[nodiscard]] std::optional<AskedCounts> AskedOf(CK_SLOT_ID slot) const override {
    return table_.AskedOf(slot);
  }
  bool RaiseAsked(CK_SLOT_ID slot, NoticeAsks asks) override {
    return table_.RaiseAsked(slot, asks);
  }

 private:
  // An arrival or a removal that the monitor has entered in the table.
  struct BusChange {
    SlotEvent event;
    std::optional<Occupant> arrival;  // What the table shows after an arrival.
    std::string former_path;          // What it showed before.
    // The other processes have something to compare at once.
    bool tell_at_once = false;
    // The monitor has accepted the arrival, so its follower tells of it once it has connected it.
    // Otherwise whoever accepts it tells.
    bool accepted_here = false;
  };

  // What this process's waiters have been told of a slot's stays.
  struct Reported {
    // The last stay dealt with: told of, or passed over for good. Any thread may read it as a hint.
    std::atomic<uint32_t> stay = 0;
    bool arrival_open = false;  // That stay's arrival has been told, and its removal not yet.
  };

  enum class Verdict : uint8_t { kOurs, kOtherCustomers, kUnknown };

  // How long a token has to give its customer code, when it arrives and when the first process
  // starts. One that takes longer is let through, and judged by its follower.
  static constexpr DWORD kJudgeTimeoutMs = 2000;

  void SyncSlotTable(bool first_process);
  // The first process has nobody to hear from, so it reads the tokens that it has entered in the
  // table, for a while.
  void JudgeTokensAtStartUp();
  void BeginReporting(CK_SLOT_ID slot);
  [[nodiscard]] bool StartFollowers();
  void StopFollowers();
  SlotFollower& FollowerOf(CK_SLOT_ID slot) { return followers_[ReaderIndex(slot)]; }
  [[nodiscard]] WaitLimit FollowersLimit(CK_SLOT_ID slot) {
    return {.give_up = FollowerOf(slot).StopEvent()};
  }

  // On the monitor thread.
  PerReader<std::string> OnWatchBegins() override;
  void RaiseUntoldChanges(const Slot& slot);
  CK_RV OnDeviceEvent(const SlotEvent& event) override;
  [[nodiscard]] Verdict JudgeArrival(const std::string& path);
  void FollowBusChange(const BusChange& change);
  void Tell(const SlotEvent& event);

  // In the slot's turn.
  void FinishBusChange(const Slot& slot, const BusChange& change, CK_RV rv);
  void TakeBackArrival(const BusChange& change);
  void Report(const Slot& slot);
  void PostCatchUp(CK_SLOT_ID slot);
  void CatchUp(Slot& slot);

  // On the listener thread.
  void OnProcessNotice(ByteView message);
  void ApplyNotice(const SlotEvent& event);
  void ConnectMissedTokens();
  // Whether the table shows another token than the slot has connected, or none, or stays that this
  // process has not dealt with. Takes no slot's lock.
  [[nodiscard]] bool Lags(const Slot& slot) const;

  SlotClients& clients_;
  // First, so that it outlives every shared block of the members below.
  CopyMender mender_;
  NamedMutex global_mutex_;  // Lets one process at a time start up.
  SharedSlotTable table_;
  SlotEventQueues queues_;

  PerReader<std::unique_ptr<Slot>> slots_;  // Never changed once `has_slots_` is set.
  std::atomic<bool> has_slots_ = false;
  std::atomic<bool> initialized_ = false;
  PerReader<Reported> reported_;  // Only the slot's follower changes it, once the slots exist.
  PerReader<std::atomic<bool>> catching_up_{};  // A catch-up is posted and has not begun.
  // Once it is spent, arriving tokens are let through unread, for their followers to judge.
  JudgingBudget judging_budget_{kJudgeTimeoutMs};
  PerReader<SlotFollower> followers_;

  ProcessNotifier notifier_;
  DeviceMonitor monitor_{*this};
};

}  // namespace qx
