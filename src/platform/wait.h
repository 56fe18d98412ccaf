// Waiting for a kernel object without being at its mercy.
#pragma once

#include <utility>

#include "platform/platform_result.h"
#include "platform/windows.h"

namespace qx {

// When a wait ends unsatisfied, as in Lock({.timeout_ms = 500}) or Lock({.give_up = stop_event}).
struct WaitLimit {
  DWORD timeout_ms = INFINITE;
  HANDLE give_up = nullptr;  // A manual-reset event. It wins when the object is signalled too.
};

// kOk when the object was signalled, an abandoned mutex included; kUnavailable with no object or at
// the limit; kFailed when the wait itself failed.
[[nodiscard]] PlatformResult WaitFor(HANDLE object, WaitLimit limit = {});
// The same, and whether the object was a mutex that its owner had left behind when it ended.
[[nodiscard]] PlatformResult WaitFor(HANDLE object, WaitLimit limit, bool& abandoned);

// One time-out spread over several waits.
class Deadline {
 public:
  explicit Deadline(DWORD timeout_ms) : timeout_ms_(timeout_ms) {}

  [[nodiscard]] DWORD RemainingMs() const {
    const DWORD elapsed = GetTickCount() - start_;  // Right also when the tick count wraps.
    return elapsed < timeout_ms_ ? timeout_ms_ - elapsed : 0;
  }

 private:
  DWORD start_ = GetTickCount();
  DWORD timeout_ms_;
};

// Holds a lock that processes share for a scope, if it could be had: test the guard before use.
template <typename Lockable>
class [[nodiscard]] LockGuard {
 public:
  explicit LockGuard(Lockable& lock, WaitLimit limit = {})
      : held_(lock.Lock(limit) == PlatformResult::kOk ? &lock : nullptr) {}
  LockGuard(LockGuard&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() { Unlock(); }

  explicit operator bool() const { return held_ != nullptr; }

  // Lets go before the scope ends.
  void Unlock() {
    if (held_ != nullptr) held_->Unlock();
    held_ = nullptr;
  }

 private:
  Lockable* held_;
};

}  // namespace qx
