// A peer process in the console's session or in that of a remote desktop, for a test program that
// remote_desktop.sh runs.
#pragma once

#include <utility>

#include "platform/terminal_services.h"
#include "support/peer.h"
#include "support/remote_desktop.h"

namespace qx::test {

// The module in a process used from there, with a session of its own on the token.
class SessionPeer : public Peer {
 public:
  explicit SessionPeer(Desktop where, ChildEnvironment more = {})
      : Peer(Join(EnvironmentOf(where), std::move(more))), desktop(where) {
    EXPECT_EQ(
        Run([](Pkcs11Client& /*client*/) { return TerminalServices::System().IsRemoteSession(); }),
        where == Desktop::kRemote)
        << "without the stand-in for wtsapi32.dll of remote_desktop.sh, no session is remote";
    EXPECT_EQ(Run([](Pkcs11Client& /*client*/) {
                return TerminalServices::System().OwnSessionId().value_or(~0U);
              }),
              SessionOf(where));
    Run([](Pkcs11Client& client) { client.OpenSession(); });
  }

  CK_RV CreateNote() {
    return Run([](Pkcs11Client& client) { return client.TryCreate(DataTemplate("note")); });
  }

  const Desktop desktop;

 private:
  static ChildEnvironment Join(ChildEnvironment environment, ChildEnvironment more) {
    environment.merge(more);
    return environment;
  }
};

[[nodiscard]] inline Desktop OtherThan(Desktop desktop) {
  return desktop == Desktop::kConsole ? Desktop::kRemote : Desktop::kConsole;
}

}  // namespace qx::test
