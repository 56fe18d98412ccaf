#include "platform/worker_thread.h"

#include <array>
#include <utility>

#include "platform/wait.h"

namespace qx {
namespace {

constexpr DWORD kStartTimeoutMs = 5000;
constexpr DWORD kKillTimeoutMs = 5000;
constexpr DWORD kDestructorTimeoutMs = 100'000;

UniqueHandle CreateManualResetEvent() {
  return UniqueHandle(CreateEventA(nullptr, TRUE, FALSE, nullptr));
}

}  // namespace

WorkerThread::WorkerThread()
    : started_(CreateManualResetEvent()),
      stop_(CreateManualResetEvent()),
      left_(CreateManualResetEvent()) {}

WorkerThread::~WorkerThread() { Stop(kDestructorTimeoutMs); }

bool WorkerThread::Start(std::function<void()> procedure, std::function<void()> wake) {
  if (!started_ || !stop_ || !left_ || !Wait(0)) return false;
  procedure_ = std::move(procedure);
  wake_ = std::move(wake);
  // Only here is a stop request cleared, so the thread cannot lose one however late it begins.
  for (const UniqueHandle* event : {&started_, &stop_, &left_}) ResetEvent(event->Get());
  thread_ = UniqueHandle(CreateThread(nullptr, 0, Run, this, 0, nullptr));
  if (!thread_) return false;
  // A thread needs the loader lock to begin. One that had not begun when the DLL is unloaded could
  // only be ended by force. The wait is bounded because our caller may hold that lock now.
  WaitForSingleObject(started_.Get(), kStartTimeoutMs);
  return true;
}

bool WorkerThread::Stop(DWORD timeout_ms) {
  if (!thread_) return true;
  SetEvent(stop_.Get());
  if (wake_ && !Wait(0)) wake_();
  const bool left = Wait(timeout_ms);
  if (!left) Kill();
  thread_.Reset();
  return left;
}

bool WorkerThread::Wait(DWORD timeout_ms) const {
  if (!thread_) return true;
  // At process exit the system has ended the thread already, wherever it was.
  const std::array<HANDLE, 2> gone = {left_.Get(), thread_.Get()};
  return WaitForMultipleObjects(gone.size(), gone.data(), FALSE, timeout_ms) < gone.size();
}

bool WorkerThread::StopRequested() const {
  return WaitFor(stop_.Get(), {.timeout_ms = 0}) == PlatformResult::kOk;
}

DWORD WINAPI WorkerThread::Run(void* self) {
  const auto& worker = *static_cast<const WorkerThread*>(self);
  worker.MarkStarted();
  try {
    worker.procedure_();
  } catch (...) {
    // It would take the host down, and there is nobody to tell.
  }
  worker.Exit();
}

void WorkerThread::MarkStarted() const { SetEvent(started_.Get()); }

// After SetEvent the thread would return into code that may be gone by then. So it signals from
// inside a wait that it never returns from: the system itself calls ExitThread there.
void WorkerThread::Exit() const {
  QueueUserAPC(ExitThread, GetCurrentThread(), 0);
  SignalObjectAndWait(left_.Get(), GetCurrentThread(), INFINITE, TRUE);
  ExitThread(0);  // Reached only if that call failed. Stop then goes by the thread's handle.
}

void WorkerThread::Kill() const {
  // Termination takes a moment, but needs no loader lock.
  TerminateThread(thread_.Get(), 0);
  WaitForSingleObject(thread_.Get(), kKillTimeoutMs);
}

}  // namespace qx
