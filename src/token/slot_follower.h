// Does one slot's work in turn for the threads that must never wait for the slot's mutex: the
// listener, which hears the other processes, and the monitor, which watches the bus. A call that
// holds the slot may last as long as a PIN dialog stays open, and neither may wait that long.
//
// Tasks run one at a time, in the order in which they were handed in: on the follower's own thread,
// which may wait for the slot, or on the handing thread when the follower has nothing to do.
// Any thread may hand in tasks. Start and Stop belong to one thread at a time.
#pragma once

#include <deque>
#include <functional>

#include "platform/critical_section.h"
#include "platform/simple_event.h"
#include "platform/worker_thread.h"

namespace qx {

class SlotFollower {
 public:
  using Task = std::function<void()>;

  SlotFollower() = default;
  SlotFollower(const SlotFollower&) = delete;
  SlotFollower& operator=(const SlotFollower&) = delete;
  ~SlotFollower() { Stop(); }

  [[nodiscard]] bool Start();
  // From now on the tasks give up their waits, and the follower ends once it has run them. Does not
  // wait.
  void RequestStop();
  // Safe under the loader lock.
  void Stop();
  // Set from RequestStop on, until the next Start. A task gives up its waits on it.
  [[nodiscard]] HANDLE StopEvent() const { return thread_.StopEvent(); }

  // Runs `now` at once on the calling thread if no task is waiting or running, and otherwise
  // posts `later`. `now` must not wait for the slot.
  void RunInTurn(const Task& now, Task later);
  void RunInTurn(const Task& task) { RunInTurn(task, task); }
  // Always on the follower's thread.
  void Post(Task task);

 private:
  void Run();
  [[nodiscard]] bool TakeNext(Task& task);
  void Finish();

  CriticalSection lock_;  // Guards the two below, and is never held while a task runs.
  std::deque<Task> tasks_;
  bool running_ = false;
  SimpleEvent work_;  // Set when there may be something to do.
  WorkerThread thread_;
};

}  // namespace qx
