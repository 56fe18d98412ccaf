#include "platform/process_notifier.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "platform/named_event.h"
#include "platform/scope_exit.h"

namespace qx {
namespace {

// The data of the shared block. The ids are in the order of registration.
struct NotifierBlock {
  std::array<uint8_t, ProcessNotifier::kMessageSize> message;
  uint32_t count;
  std::array<uint32_t, ProcessNotifier::kMaxProcesses> pids;
  // Raised with every message, so that a listener can tell a new one from what its session's copy
  // still held when it was woken.
  uint32_t message_number;
  std::array<uint8_t, 40> unused;
};
static_assert(sizeof(NotifierBlock) == 4096 && offsetof(NotifierBlock, count) == 2048 &&
              offsetof(NotifierBlock, message_number) == 4052);

constexpr std::string_view kFull = "_full";
constexpr std::string_view kEmpty = "_empty";
constexpr std::string_view kCancel = "_cancel";

// The block's lock is held for moments only, so whoever keeps it this long has stalled.
constexpr WaitLimit kLockLimit = {.timeout_ms = 5000};
// How long a listener that was woken waits for its session's copy to show the new message.
constexpr DWORD kStaleCopyPatienceMs = 3000;
constexpr DWORD kStaleCopyPollMs = 50;
// Shorter limits, for waits that would hold up unloading.
constexpr WaitLimit kLeavingLockLimit = {.timeout_ms = 2000};
constexpr WaitLimit kHurriedLockLimit = {.timeout_ms = 500};
constexpr DWORD kListenerStopTimeoutMs = 5000;
// Each sender ahead in the queue may spend one send time-out on a stalled listener.
constexpr DWORD kSendTimeoutsPerTurn = 4;

}  // namespace

PlatformResult ProcessNotifier::Open(std::string_view base_name) {
  if (base_name.empty()) return PlatformResult::kBadArgument;
  if (block_.IsAttached()) return PlatformResult::kOk;
  base_name_ = base_name;
  block_.CopyLast(offsetof(NotifierBlock, count), sizeof(NotifierBlock::count));  // As WriteTable.
  if (block_.Create(base_name, sizeof(NotifierBlock), false) != PlatformResult::kOk ||
      block_.Data().size() < sizeof(NotifierBlock) ||
      send_turn_.OpenOrCreate(base_name_ + "_send_mtx") != PlatformResult::kOk) {
    block_.Close();
    return PlatformResult::kBlockNotCreated;
  }
  return PlatformResult::kOk;
}

void ProcessNotifier::Close() {
  Unregister();
  send_turn_.Close();
  block_.Close();
}

PlatformResult ProcessNotifier::Register() {
  if (registered_) return PlatformResult::kAlreadyExists;
  ScopeExit undo([this] { StopListener(); });
  // Looked up here, since a lookup needs the loader lock, which the thread that waits may not get.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): how an export is reached.
  query_event_ = reinterpret_cast<QueryEvent>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryEvent")));
  full_ = CreateNamedEvent(EventName(own_pid_, kFull));
  empty_ = CreateNamedEvent(EventName(own_pid_, kEmpty));
  cancel_ = CreateNamedEvent(EventName(own_pid_, kCancel));
  if (!full_ || !empty_ || !cancel_) return PlatformResult::kFailed;
  // A peer's handle may have kept the events of an earlier owner of our id alive, in any state.
  ResetEvent(full_.Get());
  ResetEvent(cancel_.Get());
  SetEvent(empty_.Get());
  if (!listener_.Start([this] { ListenerThread(); }, [this] { SetEvent(cancel_.Get()); })) {
    return PlatformResult::kFailed;
  }

  const SharedBlockLockGuard lock(block_, kLockLimit);
  const PlatformResult added = lock ? AddOwnPid() : PlatformResult::kFailed;
  registered_ = added == PlatformResult::kOk;
  if (registered_) undo.Dismiss();
  return added;
}

PlatformResult ProcessNotifier::Unregister() {
  if (!registered_) return PlatformResult::kOk;
  registered_ = false;
  const ScopeExit stop([this] { StopListener(); });
  const SharedBlockLockGuard lock(block_, kLeavingLockLimit);
  if (!lock) return PlatformResult::kFailed;
  RemovePid(own_pid_);
  return PlatformResult::kOk;
}

void ProcessNotifier::StopListener() {
  listener_.Stop(kListenerStopTimeoutMs);
  if (empty_) SetEvent(empty_.Get());  // A sender may be waiting for it.
  const CriticalSectionGuard guard(callback_lock_);
  for (UniqueHandle* event : {&full_, &empty_, &cancel_}) event->Reset();
}

void ProcessNotifier::SetCallback(NotifierCallback callback) {
  const CriticalSectionGuard guard(callback_lock_);
  callback_ = std::move(callback);
}

void ProcessNotifier::ListenerThread() {
  Message message{};
  while (WaitFor(full_.Get(), {.give_up = cancel_.Get()}) == PlatformResult::kOk) {
    const std::optional<bool> taken = TakeMessage(message);
    if (!taken) return;
    if (*taken) Dispatch(message);
    dispatching_ = false;
  }
}

// The push of the message to this session's copy may have failed, leaving an earlier message there,
// which is not taken for a new one. So the copy is brought up from the newest before it is compared
// with what was last heard, which this process's own sends count as too; until the copy shows the
// new message, here or through the sender's process, the sender's token stays out, so that no later
// message overwrites this one unseen. Whether there was a new message; empty when the lock could
// not be had.
std::optional<bool> ProcessNotifier::TakeMessage(Message& message) {
  const Deadline deadline(kStaleCopyPatienceMs);
  for (;;) {
    SharedBlockLockGuard lock(block_, {.give_up = listener_.StopEvent()});
    if (!lock) return std::nullopt;
    (void)block_.CatchUp();
    const bool is_new = MessageNumber() != heard_number_;
    if (is_new || deadline.RemainingMs() == 0) {
      if (is_new) {
        std::ranges::copy(block_.Data().first(kMessageSize), message.begin());
        heard_number_ = MessageNumber();
        dispatching_ = true;
      }
      // A sender that tired of waiting for us may have signalled again, for the message just
      // copied.
      ResetEvent(full_.Get());
      SetEvent(empty_.Get());
      return is_new;
    }
    lock.Unlock();
    if (WaitFor(listener_.StopEvent(), {.timeout_ms = kStaleCopyPollMs}) == PlatformResult::kOk) {
      return std::nullopt;
    }
  }
}

bool ProcessNotifier::AwaitOwnListener(WaitLimit limit) {
  constexpr DWORD kPollMs = 1;
  const Deadline deadline(limit.timeout_ms);
  // Polled, since the listener sets no event once it is done.
  while (HasMessageWaiting()) {
    if (deadline.RemainingMs() == 0) return false;
    if (limit.give_up == nullptr) {
      Sleep(kPollMs);
    } else if (WaitFor(limit.give_up, {.timeout_ms = kPollMs}) == PlatformResult::kOk) {
      return false;
    }
  }
  return true;
}

// A sender takes our token when it addresses us, and our listener gives it back once it has its
// copy, so a token that is out means a message on its way to us, or a send under way. The listener
// is marked as dispatching before it gives the token back, so the token is looked at first: a
// message that it took in between still shows. StopListener closes the event under the same lock.
bool ProcessNotifier::HasMessageWaiting() {
  const CriticalSectionGuard guard(callback_lock_);
  return (empty_ && IsKnownClear(empty_.Get())) || dispatching_;
}

// A wait would take the signal of an auto-reset event, so this asks the system for its state,
// which needs a right that an opened event may lack.
bool ProcessNotifier::IsKnownClear(HANDLE event) const {
  constexpr int kEventBasicInformation = 0;
  struct {
    ULONG type;
    LONG state;
  } information{};
  return query_event_ != nullptr &&
         query_event_(event, kEventBasicInformation, &information, sizeof information, nullptr) >=
             0 &&
         information.state == 0;
}

void ProcessNotifier::Dispatch(ByteView message) {
  try {
    const NotifierCallback callback = [this] {
      const CriticalSectionGuard guard(callback_lock_);
      return callback_;
    }();
    if (callback) callback(message);
  } catch (...) {
    // One notice that could not be handled is no reason to miss the later ones.
  }
}

PlatformResult ProcessNotifier::Send(DWORD target_pid, ByteView message, HANDLE hurry) {
  if (message.empty() || message.size() > kMessageSize || target_pid == own_pid_) {
    return PlatformResult::kBadArgument;
  }
  // When the sender ahead of us has stalled, sending out of turn is better than never.
  const NamedMutexGuard turn(
      send_turn_, {.timeout_ms = kSendTimeoutsPerTurn * send_timeout_ms_, .give_up = hurry});
  return AwaitTokens(hurry) && Deliver(target_pid, message, hurry) ? PlatformResult::kOk
                                                                   : PlatformResult::kFailed;
}

// Waits until the previous message has been copied by everybody it was meant for. That can be any
// process, this one included, whoever the next message is for.
bool ProcessNotifier::AwaitTokens(HANDLE hurry) {
  SharedBlockLockGuard lock = LockToSend(hurry);
  if (!lock) return false;
  (void)block_.CatchUp();
  const Pids pids = ReadTable();
  lock.Unlock();

  const Deadline deadline(send_timeout_ms_);
  for (const DWORD pid : pids) {
    const UniqueHandle token = OpenNamedEvent(EventName(pid, kEmpty));
    const WaitLimit limit = {.timeout_ms = deadline.RemainingMs(), .give_up = hurry};
    // Our turn keeps other senders away. The token goes back at once, lest we die holding it.
    if (WaitFor(token.Get(), limit) == PlatformResult::kOk) SetEvent(token.Get());
  }
  return true;
}

// Sets the events of every process outright, whatever state they were found in. So a token that a
// dying sender took with it comes back, and a process that registered meanwhile is served as well.
bool ProcessNotifier::Deliver(DWORD target_pid, ByteView message, HANDLE hurry) {
  const SharedBlockLockGuard lock = LockToSend(hurry);
  if (!lock) return false;
  (void)block_.CatchUp();
  std::ranges::copy(message, block_.Data().begin());
  const uint32_t number = MessageNumber() + 1;
  std::ranges::copy(BytesOf(number),
                    block_.Data().subspan(offsetof(NotifierBlock, message_number)).begin());
  block_.Publish();
  // Our listener is not woken for it, and must not take it for the next message of another.
  heard_number_ = number;
  for (const DWORD pid : ReadTable()) {
    const UniqueHandle full = OpenPeerEvent(pid, kFull);
    const UniqueHandle empty = OpenPeerEvent(pid, kEmpty);
    if (!full || !empty) continue;
    const bool addressed = target_pid == kAllProcesses ? pid != own_pid_ : pid == target_pid;
    SetEvent((addressed ? full : empty).Get());
    ResetEvent((addressed ? empty : full).Get());
  }
  return true;
}

// Even in a hurry the message should go out, so the lock is always given a moment.
SharedBlockLockGuard ProcessNotifier::LockToSend(HANDLE hurry) {
  SharedBlockLockGuard lock(block_, {.timeout_ms = kLockLimit.timeout_ms, .give_up = hurry});
  if (lock) return lock;
  return SharedBlockLockGuard(block_, kHurriedLockLimit);
}

// A table that lacks the processes of another session would make this one think itself the first.
std::optional<size_t> ProcessNotifier::CountLivePeers() {
  const SharedBlockLockGuard lock(block_, kLockLimit);
  if (!lock) return std::nullopt;
  (void)block_.CatchUp();
  return std::ranges::count_if(
      ReadTable(), [this](DWORD pid) { return static_cast<bool>(OpenPeerEvent(pid, kFull)); });
}

std::optional<size_t> ProcessNotifier::RegisteredCount() {
  const SharedBlockLockGuard lock(block_, kLeavingLockLimit);
  if (!lock) return std::nullopt;
  (void)block_.CatchUp();
  return ReadTable().size();
}

std::string ProcessNotifier::EventName(DWORD pid, std::string_view suffix) const {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string name = base_name_ + '_';
  for (int shift = 28; shift >= 0; shift -= 4) name += kDigits[(pid >> shift) & 0x0F];
  return name.append(suffix);
}

// A process whose events have gone has ended without unregistering, and is dropped.
UniqueHandle ProcessNotifier::OpenPeerEvent(DWORD pid, std::string_view suffix) {
  UniqueHandle event = OpenNamedEvent(EventName(pid, suffix));
  if (!event) RemovePid(pid);
  return event;
}

// A writer that cannot see every copy goes on with its own, the newest that it knows of.
PlatformResult ProcessNotifier::AddOwnPid() {
  (void)block_.CatchUp();
  // Only messages sent from now on are for us, whichever our copy shows when we are woken.
  heard_number_ = MessageNumber();
  Pids pids = ReadTable();
  std::erase(pids, own_pid_);  // Left by a dead process that had our id.
  if (pids.size() == kMaxProcesses) return PlatformResult::kTableFull;
  pids.push_back(own_pid_);
  WriteTable(pids);
  return PlatformResult::kOk;
}

void ProcessNotifier::RemovePid(DWORD pid) {
  (void)block_.CatchUp();
  Pids pids = ReadTable();
  if (std::erase(pids, pid) > 0) WriteTable(pids);
}

uint32_t ProcessNotifier::MessageNumber() const {
  return ByteReader(block_.Data().subspan(offsetof(NotifierBlock, message_number))).U32Le();
}

ProcessNotifier::Pids ProcessNotifier::ReadTable() const {
  ByteReader table(block_.Data().subspan(offsetof(NotifierBlock, count)));
  Pids pids(std::min<size_t>(table.U32Le(), kMaxProcesses));
  for (DWORD& pid : pids) pid = table.U32Le();
  return pids;
}

// The count goes last: a writer that dies midway may leave an id twice, but loses none.
void ProcessNotifier::WriteTable(const Pids& pids) {
  ByteWriter entries;
  for (const DWORD pid : pids) entries.U32Le(pid);
  const MutableByteView data = block_.Data();
  std::ranges::copy(entries.View(), data.subspan(offsetof(NotifierBlock, pids)).begin());
  const uint32_t count = pids.size();
  std::ranges::copy(BytesOf(count), data.subspan(offsetof(NotifierBlock, count)).begin());
  block_.Publish();
}

}  // namespace qx
