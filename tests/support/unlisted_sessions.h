// Makes the session lists of one process fail while it is set, which the stand-in for wtsapi32.dll
// of remote_desktop.sh heeds; so does a process that has kUnlistedSessionsVariable in its
// environment, from its start. That process's pushes to the other session's copies of the shared
// memory then fail, and so do its looks at them. A process of the other session notices nothing,
// and its own lists go on working. Instead of failing, the lists can also leave out every session
// but the process's own, which the process cannot tell from a machine with no other session.
#pragma once

#include <string>

#include "platform/unique_handle.h"

namespace qx {

inline constexpr const char* kUnlistedSessionsVariable = "QX_UNLISTED_SESSIONS";

[[nodiscard]] inline std::string UnlistedSessionsEventName(DWORD pid) {
  return "Global\\qx_unlisted_sessions_" + std::to_string(pid);
}

[[nodiscard]] inline std::string HiddenSessionsEventName(DWORD pid) {
  return UnlistedSessionsEventName(pid) + "_hidden";
}

// Counts the lists that failed or left sessions out.
[[nodiscard]] inline std::string UnlistedSessionsCountName(DWORD pid) {
  return UnlistedSessionsEventName(pid) + "_count";
}

class UnlistedSessions {
 public:
  explicit UnlistedSessions(DWORD pid)
      : event_(CreateEventA(nullptr, TRUE, FALSE, UnlistedSessionsEventName(pid).c_str())),
        hidden_(CreateEventA(nullptr, TRUE, FALSE, HiddenSessionsEventName(pid).c_str())),
        count_(CreateSemaphoreA(nullptr, 0, kMaxCount, UnlistedSessionsCountName(pid).c_str())) {}

  // These may run on any thread, such as the simulated token's, on a command of its choosing.
  void Begin() const { SetEvent(event_.Get()); }
  void BeginHiding() const { SetEvent(hidden_.Get()); }
  void End() const {
    ResetEvent(event_.Get());
    ResetEvent(hidden_.Get());
  }

  // How many lists have failed since the last time this was asked.
  [[nodiscard]] size_t TakeFailures() const {
    size_t failures = 0;
    while (WaitForSingleObject(count_.Get(), 0) == WAIT_OBJECT_0) ++failures;
    return failures;
  }

 private:
  static constexpr LONG kMaxCount = 1'000'000;

  UniqueHandle event_;
  UniqueHandle hidden_;
  UniqueHandle count_;
};

}  // namespace qx
