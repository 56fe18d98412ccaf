// A thread that can be stopped while the DLL is being unloaded.
//
// Unloading holds the loader lock, which an ending thread needs, so the thread's end cannot be
// waited for. What Stop waits for is that the thread has left this DLL's code for good. For that
// the procedure must heed StopEvent() in every long wait, and must not need the loader lock.
//
// One thread at a time starts and stops, and never the worker itself.
#pragma once

#include <functional>

#include "platform/unique_handle.h"

namespace qx {

class WorkerThread {
 public:
  WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread();

  // The thread ends when `procedure` returns or throws. Stop calls `wake`, after setting the stop
  // event, for a procedure that sleeps on something else. False when the thread could not be
  // created, or when one still runs.
  [[nodiscard]] bool Start(std::function<void()> procedure, std::function<void()> wake = {});

  // Asks the procedure to return. A thread that has not left within the time-out is ended by force,
  // and the answer is then false. Either way it runs none of the procedure afterwards.
  bool Stop(DWORD timeout_ms);

  // Whether the thread has left, or was never started, by the end of the time-out.
  [[nodiscard]] bool Wait(DWORD timeout_ms) const;

  // A manual-reset event that stays set from Stop until the next Start. The handle is the same for
  // the life of this object, and any thread may use these two.
  [[nodiscard]] HANDLE StopEvent() const { return stop_.Get(); }
  [[nodiscard]] bool StopRequested() const;

 private:
  static DWORD WINAPI Run(void* self);
  void MarkStarted() const;
  [[noreturn]] void Exit() const;
  void Kill() const;

  std::function<void()> procedure_;
  std::function<void()> wake_;
  UniqueHandle started_;
  UniqueHandle stop_;
  UniqueHandle left_;
  UniqueHandle thread_;
};

}  // namespace qx
