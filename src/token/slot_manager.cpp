#include "token/slot_manager.h"

#include <algorithm>
#include <utility>

#include "platform/byte_reader.h"
#include "platform/scope_exit.h"
#include "token/monitor/token_device.h"

namespace qx {
namespace {

constexpr uint32_t kNoticePayloadLength = 12;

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
  if (notifier_.Register() != PlatformResult::kOk) return CKR_GENERAL_ERROR;
  ScopeExit unregister([this] { notifier_.Unregister(); });

  if (const CK_RV rv = monitor_.Initialize(); rv != CKR_OK) return rv;
  if (!table_.Attach(first_process)) return CKR_GENERAL_ERROR;
  SyncSlotTable(first_process);
  initialized_ = true;
  unregister.Dismiss();
  return CKR_OK;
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
    }
    // A notice that was dropped before this moment is about a change that Connect finds.
    has_slots_ = true;
  }
  for (const auto& slot : slots_) {
    if (slot->Connect() == CKR_TOKEN_NOT_RECOGNIZED && writes_table) table_.Restore(slot->Id(), {});
  }
}

// Both threads are told before either is waited for, since one may be queued behind the other.
void SlotManager::StopMonitor() {
  monitor_.RequestStop();
  notifier_.Unregister();
  monitor_.Stop();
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
  for (const Slot* slot : GetSlots(/*token_present_only=*/false)) RaiseUntoldChanges(*slot);
  PerReader<std::string> paths;
  for (const CK_SLOT_ID id : kSlotIds) paths[ReaderIndex(id)] = PathOf(table_.OccupantOf(id));
  return paths;
}

// Finds the two kinds of change that a comparison of the table with the bus cannot show.
void SlotManager::RaiseUntoldChanges(const Slot& slot) {
  const SlotEvent removal = {.slot = slot.Id(), .code = SLOT_EVENT_TOKEN_REMOVED};
  const SlotEvent insertion = {.slot = slot.Id(), .code = SLOT_EVENT_TOKEN_INSERTED};

  // The last watcher recorded a change, and died before it had told anybody.
  const std::optional<Occupant> connected = slot.ConnectedOccupant();
  const std::optional<Occupant> shown = table_.OccupantOf(slot.Id());
  if (connected != shown) {
    if (connected) (void)ApplyAndTell(removal);
    if (shown && ApplyAndTell(insertion) == CKR_TOKEN_NOT_RECOGNIZED) table_.Restore(slot.Id(), {});
  }
  // The token was pulled, and it or another now has the same path.
  if (slot.IsDeviceLost() && slot.ConnectedOccupant() == shown) OnDeviceEvent(removal);
}

CK_RV SlotManager::OnDeviceEvent(const SlotEvent& event) {
  if (!table_.HasRecords()) return CKR_OK;
  if (!event.IsTokenChange()) return ApplyAndTell(event);

  const std::string former_path = PathOf(table_.OccupantOf(event.slot));
  std::string path;
  if (event.code == SLOT_EVENT_TOKEN_INSERTED) {
    // Another program can announce an insertion, but has no way to name a device.
    path = event.device_path.empty() ? former_path : event.device_path;
  }
  if (const CK_RV rv = table_.SetDevice(event.slot, path); rv != CKR_OK) return rv;
  const CK_RV rv = ApplyAndTell(event);
  if (rv != CKR_OK) table_.Restore(event.slot, former_path);
  return rv;
}

// Fails only for an insertion: of a token that is not ours, or of one that the next watcher must
// look at because this one is being stopped.
CK_RV SlotManager::ApplyAndTell(const SlotEvent& event) {
  if (Slot* slot = FindByHandle(event.slot)) {
    const CK_RV rv = slot->OnEvent(event.code, {.give_up = monitor_.StopEvent()});
    if (rv != CKR_OK && event.code == SLOT_EVENT_TOKEN_INSERTED) return rv;
  }
  queues_.QueueEvent(event);
  PostNotice(event.slot, event.code, 0);
  return CKR_OK;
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

void SlotManager::OnProcessNotice(ByteView message) {
  if (!has_slots_) return;
  const auto notice = ByteReader(message).Read<SlotNoticeMessage>();
  if (notice.payload_length >= kNoticePayloadLength) {
    ApplyNotice({.slot = notice.slot, .code = notice.code, .param = notice.param});
  }
  if (initialized_) ConnectMissedTokens();
}

void SlotManager::ApplyNotice(const SlotEvent& event) {
  Slot* slot = FindByHandle(event.slot);
  if (slot == nullptr || !table_.HasRecords()) return;
  slot->OnEvent(event.code, {.give_up = notifier_.ListenerStopEvent()});
  const bool queued_ahead =
      event.IsTokenChange() && std::exchange(queued_ahead_[ReaderIndex(event.slot)], false);
  if (!queued_ahead || event.code != SLOT_EVENT_TOKEN_INSERTED) queues_.QueueEvent(event);
}

// A listener that was held up has lost notices, but always gets the last one. A lost removal is
// made up for by the slot's next Lock, and a lost insertion here.
void SlotManager::ConnectMissedTokens() {
  for (const auto& slot : slots_) {
    const std::optional<Occupant> shown = table_.OccupantOf(slot->Id());
    if (!shown || shown == slot->ConnectedOccupant()) continue;
    if (slot->OnEvent(SLOT_EVENT_TOKEN_INSERTED, {.give_up = notifier_.ListenerStopEvent()}) ==
        CKR_OK) {
      queues_.QueueEvent({.slot = slot->Id(), .code = SLOT_EVENT_TOKEN_INSERTED});
      queued_ahead_[ReaderIndex(slot->Id())] = true;
    }
  }
}

}  // namespace qx
