// Child processes that take themselves to be used over remote desktop, for a test program that
// remote_desktop.sh runs: it gives all its processes a stand-in for wtsapi32.dll
// (remote_desktop_wtsapi.cpp), which answers according to this environment.
#pragma once

#include "support/child_process.h"

namespace qx {

[[nodiscard]] inline ChildEnvironment RemoteDesktopEnvironment() {
  return {{"QX_CLIENT_PROTOCOL", "2"}};
}

}  // namespace qx
