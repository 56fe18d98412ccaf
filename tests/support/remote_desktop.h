// Child processes in the console's session or in that of a remote desktop, for a test program that
// remote_desktop.sh runs: it gives all its processes a stand-in for wtsapi32.dll
// (remote_desktop_wtsapi.cpp), which answers according to this environment. Each of the two
// sessions has its own copies of the shared memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "support/child_process.h"

namespace qx {

enum class Desktop { kConsole, kRemote };

inline constexpr uint32_t kConsoleSession = 1;
inline constexpr uint32_t kRemoteSession = 0;

[[nodiscard]] inline const char* NameOf(Desktop desktop) {
  return desktop == Desktop::kConsole ? "on the console" : "over remote desktop";
}

inline void PrintTo(Desktop desktop, std::ostream* out) { *out << NameOf(desktop); }

// For the name of a test.
[[nodiscard]] inline std::string ShortNameOf(Desktop desktop) {
  return desktop == Desktop::kConsole ? "OnTheConsole" : "OverRemote";
}

[[nodiscard]] inline std::string DesktopTestName(const testing::TestParamInfo<Desktop>& info) {
  return ShortNameOf(info.param);
}

[[nodiscard]] inline uint32_t SessionOf(Desktop desktop) {
  return desktop == Desktop::kConsole ? kConsoleSession : kRemoteSession;
}

[[nodiscard]] inline ChildEnvironment EnvironmentOf(Desktop desktop) {
  if (desktop == Desktop::kConsole) return {{"QX_SESSION_ID", std::to_string(kConsoleSession)}};
  return {{"QX_CLIENT_PROTOCOL", "2"}, {"QX_SESSION_ID", std::to_string(kRemoteSession)}};
}

}  // namespace qx
