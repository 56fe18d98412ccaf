// A broadcast channel between the processes that have loaded the library.
//
// A shared block holds one message and the ids of the registered processes. Each of those has a
// listener thread and named events: "full" tells it that a message waits, and "empty" is the token
// that it gives back once it has its copy. Senders take turns, and each waits for every token
// before it overwrites the message. Any process may die or stall at any point: no wait for another
// process is endless, and every send leaves all events in a true state again.
//
// Any thread may send. Open, Register, Unregister and Close must not overlap with each other, nor
// Open and Close with any other call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/critical_section.h"
#include "platform/named_mutex.h"
#include "platform/platform_result.h"
#include "platform/shared_block.h"
#include "platform/unique_handle.h"
#include "platform/wait.h"
#include "platform/worker_thread.h"

namespace qx {

// Runs on the listener thread. It is given the whole buffer: the bytes sent, then older ones.
using NotifierCallback = std::function<void(ByteView message)>;

class ProcessNotifier {
 public:
  static constexpr size_t kMessageSize = 2048;
  static constexpr size_t kMaxProcesses = 500;
  static constexpr DWORD kAllProcesses = 0;
  static constexpr DWORD kDefaultSendTimeoutMs = 2000;

  explicit ProcessNotifier(DWORD send_timeout_ms = kDefaultSendTimeoutMs)
      : send_timeout_ms_(send_timeout_ms) {}
  ProcessNotifier(const ProcessNotifier&) = delete;
  ProcessNotifier& operator=(const ProcessNotifier&) = delete;
  ~ProcessNotifier() { Close(); }

  // kBadArgument or kBlockNotCreated on failure.
  [[nodiscard]] PlatformResult Open(std::string_view base_name);
  // Unregisters first.
  void Close();

  // Starts the listener. kAlreadyExists, kTableFull or kFailed on failure.
  [[nodiscard]] PlatformResult Register();
  // No callback runs afterwards, even on kFailed, which leaves it to the others to drop our id.
  PlatformResult Unregister();

  // Until there is a callback, messages are dropped.
  void SetCallback(NotifierCallback callback);
  // Set while the listener is being stopped. A callback gives up its own waits on it.
  [[nodiscard]] HANDLE ListenerStopEvent() const { return listener_.StopEvent(); }

  // Sends to one other process or to kAllProcesses. A process that has not copied the previous
  // message within the send time-out loses that one. Once the event `hurry` is set, as when the
  // calling thread is being stopped, Send hardly waits any more. kBadArgument or kFailed on
  // failure.
  PlatformResult Send(DWORD target_pid, ByteView message, HANDLE hurry = nullptr);

  // Waits until this process's listener has taken and handled every message sent to it so far, for
  // a thread that must act on all of them. False at the limit.
  [[nodiscard]] bool AwaitOwnListener(WaitLimit limit);

  // Both include this process while it is registered, and are empty when the lock cannot be had.
  // The first drops the processes that have died.
  [[nodiscard]] std::optional<size_t> CountLivePeers();
  [[nodiscard]] std::optional<size_t> RegisteredCount();

 private:
  using Pids = std::vector<DWORD>;
  using Message = std::array<uint8_t, kMessageSize>;
  using QueryEvent = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);

  [[nodiscard]] std::string EventName(DWORD pid, std::string_view suffix) const;
  void ListenerThread();
  [[nodiscard]] std::optional<bool> TakeMessage(Message& message);
  void StopListener();
  void Dispatch(ByteView message);
  [[nodiscard]] bool HasMessageWaiting();
  [[nodiscard]] bool IsKnownClear(HANDLE event) const;
  [[nodiscard]] bool AwaitTokens(HANDLE hurry);
  [[nodiscard]] bool Deliver(DWORD target_pid, ByteView message, HANDLE hurry);
  SharedBlockLockGuard LockToSend(HANDLE hurry);

  // The caller holds the block's lock.
  [[nodiscard]] PlatformResult AddOwnPid();
  void RemovePid(DWORD pid);
  [[nodiscard]] uint32_t MessageNumber() const;
  [[nodiscard]] Pids ReadTable() const;
  void WriteTable(const Pids& pids);
  [[nodiscard]] UniqueHandle OpenPeerEvent(DWORD pid, std::string_view suffix);

  const DWORD send_timeout_ms_;
  const DWORD own_pid_ = GetCurrentProcessId();
  std::string base_name_;
  SharedBlock block_;
  NamedMutex send_turn_;  // Taken before the block's lock.

  bool registered_ = false;
  UniqueHandle full_;
  UniqueHandle empty_;
  UniqueHandle cancel_;
  CriticalSection callback_lock_;  // Guards the callback, and the events while they are closed.
  NotifierCallback callback_;
  // Set before the listener gives back its token, until it has handled what it took.
  std::atomic<bool> dispatching_ = false;
  uint32_t heard_number_ = 0;  // Of the last message taken or sent. Guarded by the block's lock.
  QueryEvent query_event_ = nullptr;  // Of the system, to read an event's state.
  WorkerThread listener_;
};

}  // namespace qx
