#include "token/slot_follower.h"

#include <utility>

#include "platform/scope_exit.h"

namespace qx {
namespace {

// A task gives up its waits and its card commands once asked to stop, so this is plenty.
constexpr DWORD kStopTimeoutMs = 5000;

}  // namespace

bool SlotFollower::Start() {
  if (work_.Create() != PlatformResult::kOk) return false;
  return thread_.Start([this] { Run(); }, [this] { work_.Set(); });
}

void SlotFollower::RequestStop() {
  SetEvent(StopEvent());
  work_.Set();
}

void SlotFollower::Stop() { thread_.Stop(kStopTimeoutMs); }

void SlotFollower::RunInTurn(const Task& now, Task later) {
  {
    const CriticalSectionGuard guard(lock_);
    if (running_ || !tasks_.empty()) {
      tasks_.push_back(std::move(later));
      work_.Set();
      return;
    }
    running_ = true;
  }
  const ScopeExit finish([this] { Finish(); });
  now();
}

void SlotFollower::Post(Task task) {
  const CriticalSectionGuard guard(lock_);
  tasks_.push_back(std::move(task));
  work_.Set();
}

// Once stopping, it still runs what is left, which then gives up at once whatever would wait.
void SlotFollower::Run() {
  for (Task task; TakeNext(task); Finish()) {
    try {
      task();
    } catch (...) {
      // One event that could not be applied is no reason to drop the later ones.
    }
  }
}

bool SlotFollower::TakeNext(Task& task) {
  for (;;) {
    {
      const CriticalSectionGuard guard(lock_);
      if (!running_ && !tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        return true;
      }
      if (!running_ && thread_.StopRequested()) return false;
    }
    (void)work_.Wait();
  }
}

void SlotFollower::Finish() {
  const CriticalSectionGuard guard(lock_);
  running_ = false;
  work_.Set();
}

}  // namespace qx
