// Waiting for what another thread or process does, without guessing how long it takes.
#pragma once

#include "platform/wait.h"

namespace qx {

// Far more than anything needs on a loaded machine. Only a failing test waits this long.
inline constexpr DWORD kPatienceMs = 30'000;

// Whether the condition came true in time.
template <typename Condition>
[[nodiscard]] bool WaitUntil(Condition condition, DWORD timeout_ms = kPatienceMs) {
  constexpr DWORD kPollIntervalMs = 5;
  const Deadline deadline(timeout_ms);
  while (!condition()) {
    if (deadline.RemainingMs() == 0) return false;
    Sleep(kPollIntervalMs);
  }
  return true;
}

}  // namespace qx
