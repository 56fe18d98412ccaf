#include "token/slot_manager.h"

#include <algorithm>
#include <utility>

#include "card/hid_card.h"
#include "platform/byte_reader.h"
#include "platform/scope_exit.h"
#include "token/monitor/token_device.h"

namespace qx {
namespace {

constexpr uint32_t kNoticePayloadLength = 12;
// The listener never waits for a slot, so this is plenty.
constexpr DWORD kListenerCatchUpMs = 2000;
// A token that takes longer to give its customer code is let through, and judged by its follower.
constexpr DWORD kVetoTimeoutMs = 2000;

struct SlotNoticeMessage {
  uint32_t kind;  // The same as `code`.
  uint32_t payload_length;
  uint32_t slot;
  uint32_t code;
  uint32_t param;
};
static_assert(sizeof(SlotNoticeMessage) == 20);

std::string PathOf(const std::optional<Occupant>& occupant) {
  return occupant ? occupant->device_path : std::string();
}

// A change that cannot be applied, for want of memory say, still ends the task that applies it.
CK_RV FollowChange(Slot& slot, uint32_t code, WaitLimit limit) noexcept {
  try {
    return slot.OnEvent(code, limit);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

}  // namespace

// --- Start and stop ---

CK_RV SlotManager::Initialize() {
  const std::string guid = kEdition.guid;
  // Starting out of turn is better than not starting.
  (void)global_mutex_.OpenOrCreate(guid + "_global_mtx");
  const NamedMutexGuard turn(global_mutex_);

  if (notifier_.Open(guid + "_process_notify") != PlatformResult::kOk) return CKR_GENERAL_ERROR;
  const bool first_process = notifier_.CountLivePeers() == 0U;
  // Listen before connecting: a process that formats waits for us once we hold a token's caches.
  notifier_.SetCallback([this](ByteView message) { OnProcessNotice(message); });
  ScopeExit undo([this] {
    notifier_.Unregister();
    StopFollowers();
  });
  if (!StartFollowers() || notifier_.Register() != PlatformResult::kOk) return CKR_GENERAL_ERROR;

  if (const CK_RV rv = monitor_.Initialize(); rv != CKR_OK) return rv;
  if (!table_.Attach(first_process)) return CKR_GENERAL_ERROR;
  SyncSlotTable(first_process);
  initialized_ = true;
  undo.Dismiss();
  return CKR_OK;
}

bool SlotManager::StartFollowers() {
  return std::ranges::all_of(followers_, [](SlotFollower& follower) { return follower.Start(); });
}

void SlotManager::StopFollowers() {
  for (SlotFollower& follower : followers_) follower.RequestStop();
  for (SlotFollower& follower : followers_) follower.Stop();
}

// A table that is not about our readers leaves this process without slots.
void SlotManager::SyncSlotTable(bool first_process) {
  const bool writes_table = !table_.IsWritten();
  if (writes_table) table_.Write(EnumerateTokenDevices());
  if (!table_.MatchesReaders()) return;

  if (!has_slots_) {
    for (const CK_SLOT_ID id : kSlotIds) {
      slots_[ReaderIndex(id)] =
          std::make_unique<Slot>(id, ReaderName(id), first_process, clients_, *this);
      // The tokens that are there at the start are no news.
      reported_[ReaderIndex(id)].token = table_.OccupantOf(id);
    }
    // A notice that was dropped before this moment is about a change that Connect finds.
    has_slots_ = true;
  }
  for (const auto& slot : slots_) {
    const CK_RV rv = slot->Connect();
    // The first process has nobody to hear from yet, and its monitor has not started.
    if (rv == CKR_TOKEN_NOT_RECOGNIZED && writes_table) {
      table_.Restore(slot->Id(), {});
      reported_[ReaderIndex(slot->Id())].token.reset();
    }
    // Start-up does not wait for a slot that is in use: its follower connects it in turn.
    if (rv == CKR_CANT_LOCK) {
      FollowerOf(slot->Id()).Post([this, &slot = *slot] {
        (void)slot.FinishConnecting(FollowersLimit(slot.Id()));
      });
    }
  }
}

// Every thread is told before any is waited for, since one may be queued behind another. The
// monitor may be doing a follower's work.
void SlotManager::StopMonitor() {
  monitor_.RequestStop();
  for (SlotFollower& follower : followers_) follower.RequestStop();
  notifier_.Unregister();
  monitor_.Stop();
  StopFollowers();
}

// --- Finding slots ---

Slot* SlotManager::FindByHandle(CK_SLOT_ID id) const {
  const size_t index = ReaderIndex(id);
  return has_slots_ && index < slots_.size() ? slots_[index].get() : nullptr;
}

Slot* SlotManager::FindSlotByReaderName(std::string_view name) const {
  for (Slot* slot : GetSlots(/*token_present_only=*/false)) {
    if (slot->GetReaderName() == name) return slot;
  }
  return nullptr;
}

std::vector<Slot*> SlotManager::GetSlots(bool token_present_only) const {
  std::vector<Slot*> found;
  if (!has_slots_) return found;
  for (const auto& slot : slots_) {
    if (!token_present_only || slot->IsTokenPresent()) found.push_back(slot.get());
  }
  return found;
}

CK_RV SlotManager::GetSlotList(bool token_present_only, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const std::vector<Slot*> slots = GetSlots(token_present_only);
  const CK_ULONG capacity = std::exchange(*count, slots.size());
  if (list == nullptr) return CKR_OK;
  if (capacity < slots.size()) return CKR_BUFFER_TOO_SMALL;
  std::ranges::transform(slots, list, &Slot::Id);
  return CKR_OK;
}

std::vector<Slot*> SlotManager::FindSlotsWithContainer(std::string_view name) const {
  std::vector<Slot*> found;
  for (Slot* slot : GetSlots(/*token_present_only=*/true)) {
    const SlotLockGuard lock(*slot);
    if (lock && slot->FindContainer(name)) found.push_back(slot);
  }
  return found;
}

void SlotManager::RefreshAllSlots() const {
  for (Slot* slot : GetSlots(/*token_present_only=*/false)) {
    const SlotLockGuard lock(*slot);
    if (lock) (void)slot->RefreshObjects();
  }
}

// --- Events from the bus ---

PerReader<std::string> SlotManager::OnWatchBegins() {
  // What the last watcher told before it ended is handled first, or handed to the followers.
  (void)notifier_.AwaitOwnListener(
      {.timeout_ms = kListenerCatchUpMs, .give_up = monitor_.StopEvent()});
  for (const Slot* slot : GetSlots(/*token_present_only=*/false)) RaiseUntoldChanges(*slot);
  PerReader<std::string> paths;
  for (const CK_SLOT_ID id : kSlotIds) paths[ReaderIndex(id)] = PathOf(table_.OccupantOf(id));
  return paths;
}

// Finds the two kinds of change that a comparison of the table with the bus cannot show.
void SlotManager::RaiseUntoldChanges(const Slot& slot) {
  const SlotEvent removal = {.slot = slot.Id(), .code = SLOT_EVENT_TOKEN_REMOVED};
  const SlotEvent insertion = {.slot = slot.Id(), .code = SLOT_EVENT_TOKEN_INSERTED};

  // A change that the follower has been handed is its own to apply. One that it no longer counts
  // has been applied, so the connection, read after the count, shows it.
  const bool removal_heard = Waiting(removal) != 0;
  const bool insertion_heard = Waiting(insertion) != 0;

  // The last watcher recorded a change, and died before it had told anybody. One that it told is
  // on its way to the slot already.
  const std::optional<Occupant> connected = slot.ConnectedOccupant();
  const std::optional<Occupant> shown = table_.OccupantOf(slot.Id());
  if (connected != shown) {
    if (connected && !removal_heard) FollowBusChange({.event = removal});
    // The follower takes a token of another customer out of the table again.
    if (shown && !insertion_heard) FollowBusChange({.event = insertion, .arrival = shown});
  }
  // The token was pulled, and it or another now has the same path.
  const std::optional<Occupant> still_connected = slot.ConnectedOccupant();
  if (still_connected && still_connected == shown && !removal_heard && slot.IsDeviceLost()) {
    OnDeviceEvent(removal);
  }
}

CK_RV SlotManager::OnDeviceEvent(const SlotEvent& event) {
  if (!table_.HasRecords()) return CKR_OK;
  if (!event.IsTokenChange()) {
    Tell(event);
    return CKR_OK;
  }

  BusChange change = {.event = event, .former_path = PathOf(table_.OccupantOf(event.slot))};
  std::string path;
  if (event.code == SLOT_EVENT_TOKEN_INSERTED) {
    // Another program can announce an insertion, but has no way to name a device.
    path = event.device_path.empty() ? change.former_path : event.device_path;
    // Nobody hears of a token of another customer, not even through the table.
    if (path != change.former_path && IsOtherCustomersToken(path)) return CKR_TOKEN_NOT_RECOGNIZED;
  }
  if (const CK_RV rv = table_.SetDevice(event.slot, path); rv != CKR_OK) return rv;
  if (event.code == SLOT_EVENT_TOKEN_INSERTED) change.arrival = table_.OccupantOf(event.slot);
  FollowBusChange(change);
  return CKR_OK;
}

// One command, so that a change in another reader is held up by no more than one card answer. A
// token that does not answer in time is let through.
bool SlotManager::IsOtherCustomersToken(const std::string& path) const {
  CustomerCode code{};
  const WaitLimit limit = {.timeout_ms = kVetoTimeoutMs, .give_up = monitor_.StopEvent()};
  return ReadCustomerCodeOf(path, code, limit) == CKR_OK && code != kEdition.customer_code;
}

// The follower connects an arriving token, which takes seconds on a slow card, and waits for a slot
// in use. A removal is told meanwhile, so that it reaches the other processes at once.
void SlotManager::FollowBusChange(const BusChange& change) {
  const SlotEvent& event = change.event;
  Slot* slot = FindByHandle(event.slot);
  if (slot == nullptr) {
    queues_.QueueEvent(event);
    PostNotice(event.slot, event.code, 0);
    return;
  }
  if (event.code == SLOT_EVENT_TOKEN_INSERTED) slot->ExpectToken();
  FollowInTurn(event, [this, slot, change](const InTurn& turn) {
    FinishBusChange(*slot, change, FollowChange(*slot, change.event.code, turn.limit), turn);
  });
  if (event.code == SLOT_EVENT_TOKEN_REMOVED) {
    const CriticalSectionGuard telling(telling_[ReaderIndex(event.slot)]);
    PostNotice(event.slot, event.code, 0);
  }
}

// Other events need no slot, so they are applied at once, but queued and told in turn.
void SlotManager::Tell(const SlotEvent& event) {
  const auto tell = [this, event] {
    queues_.QueueEvent(event);
    PostNotice(event.slot, event.code, 0);
  };
  Slot* slot = FindByHandle(event.slot);
  if (slot == nullptr) return tell();
  (void)slot->OnEvent(event.code, {});
  FollowerOf(event.slot).RunInTurn(tell);
}

void SlotManager::FinishBusChange(const Slot& slot, const BusChange& change, CK_RV rv,
                                  const InTurn& turn) {
  const SlotEvent& event = change.event;
  if (event.code != SLOT_EVENT_TOKEN_INSERTED) return Report(slot, turn.heard, /*waiting=*/true);
  const CriticalSectionGuard telling(telling_[ReaderIndex(event.slot)]);
  // A token that left before it could be looked at goes untold. Its removal has been told.
  if (change.arrival && !table_.StillShows(event.slot, *change.arrival)) {
    return Report(slot, {}, /*waiting=*/true);
  }
  // A follower that gave up because this process stops watching leaves the arrival in the table,
  // whether it gave up waiting for the slot or in the middle of reading the token. The next watcher
  // looks at every token that the table shows and nobody was told of, and may have read the table
  // already.
  if (WaitFor(turn.limit.give_up, {.timeout_ms = 0}) == PlatformResult::kOk) rv = CKR_CANT_LOCK;
  if (rv != CKR_OK) {
    if (rv != CKR_CANT_LOCK) TakeBackArrival(change);
    return Report(slot, {}, /*waiting=*/true);
  }
  Report(slot, turn.heard, /*waiting=*/true);
  PostNotice(event.slot, event.code, 0);
}

// The arrival was let through, since its customer code could not be read at once, and has been
// refused since.
void SlotManager::TakeBackArrival(const BusChange& change) {
  const CK_SLOT_ID slot = change.event.slot;
  if (!change.arrival || change.arrival->device_path == change.former_path) return;
  if (table_.TakeBack(slot, *change.arrival, change.former_path)) {
    monitor_.Forget(slot, change.arrival->device_path);
  }
}

// Queues a slot's changes for its waiters, in the slot's turn. Each change that was heard of is
// queued as it was heard, whatever the slot did with it, unless a catch-up has queued it already.
// When no other change waits behind, whatever else the slot has done since is queued too, ahead of
// its notices: the removal of a token that the waiters know of and is gone, and the arrival of the
// one that it has connected. So a change that a caller's lock or a catch-up followed first, or
// whose notice was lost, is still reported, once and in order.
void SlotManager::Report(const Slot& slot, const Heard& heard, bool waiting) {
  Reported& reported = reported_[ReaderIndex(slot.Id())];
  const auto queue = [&](uint32_t code) { queues_.QueueEvent({.slot = slot.Id(), .code = code}); };

  if (heard.code == SLOT_EVENT_TOKEN_INSERTED) {
    if (std::exchange(reported.arrival_ahead, std::nullopt) != heard.arrival || !heard.arrival) {
      // The notice of the removal of the token that it replaces was lost.
      if (reported.token && reported.token != heard.arrival) queue(SLOT_EVENT_TOKEN_REMOVED);
      queue(SLOT_EVENT_TOKEN_INSERTED);
      reported.token = heard.arrival;
    }
  } else if (heard.code == SLOT_EVENT_TOKEN_REMOVED) {
    const std::optional<uint32_t> ahead = std::exchange(reported.removal_ahead, std::nullopt);
    if (!ahead || *ahead < heard.departures) {
      queue(SLOT_EVENT_TOKEN_REMOVED);
      reported.token.reset();
    }
  }
  if (CountWaitingChanges(slot.Id()) > (waiting ? 1 : 0)) return;

  const std::optional<Occupant> connected = slot.ConnectedOccupant();
  if (reported.token && reported.token != connected) {
    queue(SLOT_EVENT_TOKEN_REMOVED);
    reported.token.reset();
    reported.removal_ahead = table_.Departures(slot.Id());
  }
  if (connected && connected != reported.token) {
    queue(SLOT_EVENT_TOKEN_INSERTED);
    reported.token = connected;
    reported.arrival_ahead = connected;
  }
}

// --- Notices ---

void SlotManager::PostNotice(CK_SLOT_ID slot, uint32_t code, uint32_t param) {
  const SlotNoticeMessage message = {code, kNoticePayloadLength, slot, code, param};
  try {
    notifier_.Send(ProcessNotifier::kAllProcesses, BytesOf(message), monitor_.StopEvent());
  } catch (...) {
    // Notices are sent from destructors, and the operation that they report has happened anyway.
  }
}

// Whatever the notice says, it may be the one that follows those that this listener missed.
void SlotManager::OnProcessNotice(ByteView message) {
  if (!has_slots_) return;
  const auto notice = ByteReader(message).Read<SlotNoticeMessage>();
  if (notice.payload_length >= kNoticePayloadLength) {
    ApplyNotice({.slot = notice.slot, .code = notice.code, .param = notice.param});
  }
  for (const auto& slot : slots_) slot->HeedMissedNotices();
  if (initialized_) ConnectMissedTokens();
}

// Only arrivals and removals need the slot.
void SlotManager::ApplyNotice(const SlotEvent& event) {
  Slot* slot = FindByHandle(event.slot);
  if (slot == nullptr || !table_.HasRecords()) return;
  if (!event.IsTokenChange()) {
    (void)slot->OnEvent(event.code, {});
    return FollowerOf(event.slot).RunInTurn([this, event] { queues_.QueueEvent(event); });
  }
  if (event.code == SLOT_EVENT_TOKEN_INSERTED) slot->ExpectToken();
  FollowInTurn(event, [this, slot, event](const InTurn& turn) {
    (void)FollowChange(*slot, event.code, turn.limit);
    Report(*slot, turn.heard, /*waiting=*/true);
  });
}

// A listener that fell behind has lost notices, but always gets the last one, after which the table
// tells what it missed.
void SlotManager::ConnectMissedTokens() {
  for (const auto& slot : slots_) {
    if (Lags(*slot)) PostCatchUp(slot->Id());
  }
}

// One catch-up at a time is enough, however long the slot is held.
void SlotManager::PostCatchUp(CK_SLOT_ID id) {
  Slot* slot = FindByHandle(id);
  if (slot == nullptr || catching_up_[ReaderIndex(id)].exchange(true)) return;
  FollowerOf(id).Post([this, slot] { CatchUp(*slot); });
}

bool SlotManager::Lags(const Slot& slot) const {
  return table_.OccupantOf(slot.Id()) != slot.ConnectedOccupant();
}

// Makes the slot follow the table and reports what changed. A change that is waiting its turn,
// perhaps heard while the catch-up waited for the slot, is reported in that turn instead, with
// what the catch-up did: reported now, it would come out of order.
void SlotManager::CatchUp(Slot& slot) {
  const ScopeExit over([this, index = ReaderIndex(slot.Id())] { catching_up_[index] = false; });
  if (CountWaitingChanges(slot.Id()) != 0) return;
  if (Lags(slot) &&
      FollowChange(slot, SLOT_EVENT_TOKEN_INSERTED, FollowersLimit(slot.Id())) == CKR_CANT_LOCK) {
    return;
  }
  if (CountWaitingChanges(slot.Id()) == 0) Report(slot, {}, /*waiting=*/false);
}

void SlotManager::FollowInTurn(const SlotEvent& event, Change apply) {
  const Heard heard = {.code = event.code,
                       .departures = table_.Departures(event.slot),
                       .arrival = table_.OccupantOf(event.slot)};
  std::atomic<int>& waiting = Waiting(event);
  ++waiting;
  ScopeExit not_handed([&waiting] { --waiting; });
  FollowerOf(event.slot).Post([this, slot = event.slot, apply = std::move(apply), heard, &waiting] {
    const ScopeExit applied([&waiting] { --waiting; });
    apply({.limit = FollowersLimit(slot), .heard = heard});
  });
  not_handed.Dismiss();
}

}  // namespace qx
