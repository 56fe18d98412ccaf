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
    mender_.Stop();
  });
  if (!mender_.Start() || !StartFollowers() || notifier_.Register() != PlatformResult::kOk) {
    return CKR_GENERAL_ERROR;
  }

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

// A table that is not about our readers leaves this process without slots. Start-up reads no token
// that another process may have read already, free slot or held: the slot shows what the table
// shows, and its follower connects it.
void SlotManager::SyncSlotTable(bool first_process) {
  const bool writes_table = !table_.IsWritten();
  if (writes_table) table_.Write(EnumerateTokenDevices());
  if (!table_.MatchesReaders() || has_slots_) return;

  for (const CK_SLOT_ID id : kSlotIds) {
    slots_[ReaderIndex(id)] =
        std::make_unique<Slot>(id, ReaderName(id), first_process, clients_, *this);
  }
  if (writes_table) JudgeTokensAtStartUp();
  for (const auto& slot : slots_) {
    // Also where the first process is still reading a token that it has accepted.
    if (table_.ShowsAcceptedToken(slot->Id())) slot->ExpectAtStartUp();
    BeginReporting(slot->Id());
  }
  // A notice that came before this moment is about a change that the catch-ups below find.
  has_slots_ = true;
  for (const auto& slot : slots_) {
    if (!writes_table) {
      FollowerOf(slot->Id()).Post([this, &slot = *slot] {
        (void)slot.Connect(FollowersLimit(slot.Id()));
      });
    }
    PostCatchUp(slot->Id());
  }
}

// Each token is read by its slot's follower, all at once, and start-up waits for them no longer
// than the watcher waits for an arriving token's customer code. One that has not given it by then
// is shown once its follower has accepted it, and then arrives like any other. The first read
// of a generation trusts none of the caches that it finds.
void SlotManager::JudgeTokensAtStartUp() {
  std::vector<std::shared_ptr<SimpleEvent>> judged;
  for (const auto& slot : slots_) {
    const std::optional<Occupant> entered = table_.OccupantOf(slot->Id());
    if (!entered) continue;
    auto done = std::make_shared<SimpleEvent>();
    if (done->Create() != PlatformResult::kOk) continue;
    judged.push_back(done);
    FollowerOf(slot->Id()).Post([this, &slot = *slot, entered = *entered, done] {
      const ScopeExit over([&done] { done->Set(); });
      // Nobody else can have accepted it. Start-up may be over by the time that it is refused, so
      // the monitor may have seen the reader taken.
      if (slot.Connect(FollowersLimit(slot.Id())) == CKR_TOKEN_NOT_RECOGNIZED &&
          table_.TakeBack(slot.Id(), entered, {})) {
        monitor_.Forget(slot.Id(), entered.device_path);
      }
    });
  }
  const Deadline deadline(kJudgeTimeoutMs);
  for (const auto& done : judged) (void)done->Wait({.timeout_ms = deadline.RemainingMs()});
}

// The tokens that are there at the start are no news, unless nobody has accepted them yet.
void SlotManager::BeginReporting(CK_SLOT_ID slot) {
  const StayLedger stays =
      table_.Stays(slot).value_or(StayLedger{.latest = table_.LatestStay(slot)});
  const bool accepted = stays.shown && stays.IsAccepted(stays.latest);
  Reported& reported = reported_[ReaderIndex(slot)];
  reported.stay = stays.shown && !accepted ? stays.latest - 1 : stays.latest;
  reported.arrival_open = accepted;
}

// Every thread is told before any is waited for, since one may be queued behind another. The
// monitor may be doing a follower's work.
void SlotManager::StopMonitor() {
  monitor_.RequestStop();
  for (SlotFollower& follower : followers_) follower.RequestStop();
  notifier_.Unregister();
  monitor_.Stop();
  StopFollowers();
  // Last, since each of the others may have written.
  mender_.Stop();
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

// Finds what a comparison of the table with the bus cannot show.
void SlotManager::RaiseUntoldChanges(const Slot& slot) {
  const SlotEvent removal = {.slot = slot.Id(), .code = SLOT_EVENT_TOKEN_REMOVED};

  // The last watcher entered a change in the table, and died before it had told anybody, or before
  // its follower had judged a token that it let through. Telling again does no harm.
  const std::optional<Occupant> connected = slot.ConnectedOccupant();
  const std::optional<Occupant> shown = table_.OccupantOf(slot.Id());
  if (connected != shown || (shown && !table_.ShowsAcceptedToken(slot.Id()))) {
    const SlotEvent event = {.slot = slot.Id(),
                             .code = shown ? SLOT_EVENT_TOKEN_INSERTED : SLOT_EVENT_TOKEN_REMOVED};
    FollowBusChange({.event = event, .arrival = shown, .tell_at_once = true});
  }
  // The token was pulled, and it or another now has the same path.
  const std::optional<Occupant> still_connected = slot.ConnectedOccupant();
  if (still_connected && still_connected == shown && slot.IsDeviceLost()) OnDeviceEvent(removal);
}

CK_RV SlotManager::OnDeviceEvent(const SlotEvent& event) {
  if (!table_.HasRecords()) return CKR_OK;
  if (!event.IsTokenChange()) {
    Tell(event);
    return CKR_OK;
  }

  BusChange change = {.event = event, .former_path = PathOf(table_.OccupantOf(event.slot))};
  std::string path;
  Verdict verdict = Verdict::kUnknown;
  if (event.code == SLOT_EVENT_TOKEN_INSERTED) {
    // Another program can announce an insertion, but has no way to name a device.
    path = event.device_path.empty() ? change.former_path : event.device_path;
    // Nobody hears of a token of another customer, not even through the table.
    if (path != change.former_path) verdict = JudgeArrival(path);
    if (verdict == Verdict::kOtherCustomers) return CKR_TOKEN_NOT_RECOGNIZED;
  }
  if (const CK_RV rv = table_.SetDevice(event.slot, path); rv != CKR_OK) return rv;
  if (event.code == SLOT_EVENT_TOKEN_INSERTED) {
    change.arrival = table_.OccupantOf(event.slot);
    change.accepted_here =
        change.arrival && verdict == Verdict::kOurs && table_.Accept(event.slot, *change.arrival);
  } else {
    change.tell_at_once = true;
  }
  FollowBusChange(change);
  return CKR_OK;
}

// One command, from a budget that every read spends: at most one limit of reading in any stretch
// of two limits. A token that does not answer within what is left, and every token that arrives
// once it is spent, is let through and judged by its follower. So a change in another reader waits
// behind arrivals for at most one limit, however many slow tokens come before it.
SlotManager::Verdict SlotManager::JudgeArrival(const std::string& path) {
  const DWORD left_ms = judging_budget_.LeftMs();
  if (left_ms == 0) return Verdict::kUnknown;
  CustomerCode code{};
  const DWORD begin = GetTickCount();
  const CK_RV rv =
      ReadCustomerCodeOf(path, code, {.timeout_ms = left_ms, .give_up = monitor_.StopEvent()});
  judging_budget_.Spend(begin);
  if (rv != CKR_OK) return Verdict::kUnknown;
  return code == kEdition.customer_code ? Verdict::kOurs : Verdict::kOtherCustomers;
}

// The follower connects an arriving token, which takes seconds on a slow card, and waits for a slot
// in use. A removal is told meanwhile, so that the other processes hear of it at once.
void SlotManager::FollowBusChange(const BusChange& change) {
  const SlotEvent& event = change.event;
  Slot* slot = FindByHandle(event.slot);
  if (slot == nullptr) {
    queues_.QueueEvent(event);
    PostNotice(event.slot, event.code, 0);
    return;
  }
  if (event.code == SLOT_EVENT_TOKEN_INSERTED) slot->ExpectToken();
  FollowerOf(event.slot).Post([this, slot, change] {
    FinishBusChange(*slot, change,
                    FollowChange(*slot, change.event.code, FollowersLimit(slot->Id())));
  });
  if (change.tell_at_once) PostNotice(event.slot, event.code, 0);
}

// Other events need no slot, so they are applied at once, but queued and told in turn. A program
// that announces one counts nothing, so its counts are raised here, for every process to act on.
void SlotManager::Tell(const SlotEvent& event) {
  if (const NoticeAsks asks = AsksOf(event.code); asks.logout)
    (void)table_.RaiseAsked(event.slot, asks);
  const auto tell = [this, event] {
    queues_.QueueEvent(event);
    PostNotice(event.slot, event.code, 0);
  };
  Slot* slot = FindByHandle(event.slot);
  if (slot == nullptr) return tell();
  (void)slot->OnEvent(event.code, {});
  FollowerOf(event.slot).RunInTurn(tell);
}

void SlotManager::FinishBusChange(const Slot& slot, const BusChange& change, CK_RV rv) {
  // A follower that gave up because this process stops watching leaves the arrival in the table,
  // whether it gave up waiting for the slot or in the middle of reading the token. The next watcher
  // judges every token that the table shows and nobody has accepted.
  const bool stopping =
      WaitFor(FollowersLimit(slot.Id()).give_up, {.timeout_ms = 0}) == PlatformResult::kOk;
  if (change.event.code == SLOT_EVENT_TOKEN_INSERTED && rv == CKR_TOKEN_NOT_RECOGNIZED &&
      !stopping) {
    TakeBackArrival(change);
  }
  Report(slot);
  if (change.accepted_here) PostNotice(change.event.slot, change.event.code, 0);
}

// The arrival was let through, since its customer code could not be read at once, and has been
// refused since.
void SlotManager::TakeBackArrival(const BusChange& change) {
  const CK_SLOT_ID slot = change.event.slot;
  if (!change.arrival || change.arrival->device_path == change.former_path) return;
  if (table_.TakeBack(slot, *change.arrival, change.former_path)) {
    monitor_.Forget(slot, change.arrival->device_path);
    // A token that it had displaced is back, in a stay of its own, for somebody to accept.
    if (!change.former_path.empty()) PostCatchUp(slot);
  }
}

// Those who found it not yet accepted wait for the notice. The caller holds the slot, and a send
// may wait for a listener that does not take it, so the follower sends it. The others can connect
// the token only once the slot is free anyway.
void SlotManager::Accept(CK_SLOT_ID slot, const Occupant& occupant) {
  if (!table_.Accept(slot, occupant)) return;
  try {
    FollowerOf(slot).Post([this, slot] { PostNotice(slot, SLOT_EVENT_TOKEN_INSERTED, 0); });
  } catch (...) {
    // For want of memory. The others find the mark whenever they next compare.
  }
}

// Queues a slot's changes for its waiters by comparing the stays that this process has dealt with
// with the table's: first the removal of the stay whose arrival it has told, once the table no
// longer shows it; then each later stay in order. An accepted stay that has ended is told as an
// arrival and a removal, whoever connected it; an accepted one that the table still shows, once
// this process's slot has connected it, as its slot then lists it. A stay that ended unaccepted
// was never shown anywhere. Every process thus tells the same changes, whatever it heard when.
void SlotManager::Report(const Slot& slot) {
  // Without the table nothing can be compared, and what was reported stays as it was.
  const std::optional<StayLedger> ledger = table_.Stays(slot.Id());
  if (!ledger) return;
  const StayLedger& stays = *ledger;
  Reported& reported = reported_[ReaderIndex(slot.Id())];
  const auto queue = [&](uint32_t code) { queues_.QueueEvent({.slot = slot.Id(), .code = code}); };

  uint32_t dealt_with = reported.stay;
  if (reported.arrival_open && !stays.Shows(dealt_with)) {
    queue(SLOT_EVENT_TOKEN_REMOVED);
    reported.arrival_open = false;
  }
  // Other programs can write the table. A stay number that went back, or ran further ahead than
  // the ledger keeps marks for, is no history that can be told: the slot starts again from the stay
  // that the table shows, and reports none of those before it.
  if (stays.latest < dealt_with || stays.latest - dealt_with > StayLedger::kKnownStays) {
    dealt_with = stays.shown ? stays.latest - 1 : stays.latest;
  }
  for (; dealt_with != stays.latest; reported.stay = dealt_with) {
    const uint32_t next = dealt_with + 1;
    const bool accepted = stays.IsAccepted(next);
    if (stays.Shows(next)) {
      if (!accepted || !slot.HasConnected(*stays.shown)) break;
      queue(SLOT_EVENT_TOKEN_INSERTED);
      reported.arrival_open = true;
    } else if (accepted) {
      queue(SLOT_EVENT_TOKEN_INSERTED);
      queue(SLOT_EVENT_TOKEN_REMOVED);
    }
    dealt_with = next;
  }
  reported.stay = dealt_with;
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

// Whatever the notice says, it may be the one that follows those that this listener missed. And it
// may have come through while the push of the table that goes with it failed to reach this
// session's copy, which is therefore brought up before anything is read from it.
void SlotManager::OnProcessNotice(ByteView message) {
  if (!has_slots_) return;
  table_.CatchUp(notifier_.ListenerStopEvent());
  const auto notice = ByteReader(message).Read<SlotNoticeMessage>();
  if (notice.payload_length >= kNoticePayloadLength) {
    ApplyNotice({.slot = notice.slot, .code = notice.code, .param = notice.param});
  }
  for (const auto& slot : slots_) slot->HeedMissedNotices();
  if (initialized_) ConnectMissedTokens();
}

// Only arrivals and removals need the slot, and a notice of one only makes it compare.
void SlotManager::ApplyNotice(const SlotEvent& event) {
  Slot* slot = FindByHandle(event.slot);
  if (slot == nullptr || !table_.HasRecords()) return;
  if (!event.IsTokenChange()) {
    (void)slot->OnEvent(event.code, {});
    return FollowerOf(event.slot).RunInTurn([this, event] { queues_.QueueEvent(event); });
  }
  if (event.code == SLOT_EVENT_TOKEN_INSERTED) slot->ExpectToken();
  // Also tries again a token that this process could not read before, which a catch-up does not.
  FollowerOf(event.slot).Post([this, slot, code = event.code] {
    (void)FollowChange(*slot, code, FollowersLimit(slot->Id()));
    Report(*slot);
  });
}

// A listener that fell behind has lost notices, but always gets the last one, after which the table
// tells what it missed.
void SlotManager::ConnectMissedTokens() {
  for (const auto& slot : slots_) {
    if (Lags(*slot)) PostCatchUp(slot->Id());
  }
}

// One catch-up at a time is enough, however long the slot is held: it reads the table once it has
// begun, and a change after that posts the next.
void SlotManager::PostCatchUp(CK_SLOT_ID id) {
  Slot* slot = FindByHandle(id);
  if (slot == nullptr || catching_up_[ReaderIndex(id)].exchange(true)) return;
  FollowerOf(id).Post([this, slot] { CatchUp(*slot); });
}

bool SlotManager::Lags(const Slot& slot) const {
  return table_.LatestStay(slot.Id()) != reported_[ReaderIndex(slot.Id())].stay ||
         table_.OccupantOf(slot.Id()) != slot.ConnectedOccupant();
}

// Makes the slot follow the table, unless it has connected what the table shows, and reports what
// changed.
void SlotManager::CatchUp(Slot& slot) {
  catching_up_[ReaderIndex(slot.Id())] = false;
  const std::optional<Occupant> shown = table_.OccupantOf(slot.Id());
  const bool follows = shown ? slot.HasConnected(*shown) : !slot.ConnectedOccupant();
  if (!follows &&
      FollowChange(slot, SLOT_EVENT_TOKEN_INSERTED, FollowersLimit(slot.Id())) == CKR_CANT_LOCK) {
    return;
  }
  Report(slot);
}

}  // namespace qx
