/*
 * Runs C_InitToken in a child process that moves on line by line at its parent's word, so that the
 * parent can kill it at a chosen token command.
 */
#include "system/cut_short.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace qx::test {

CK_RV InitToken(const Pkcs11Client& client, std::string_view so_pin) {
  return client.p11->C_InitToken(client.slot, In(so_pin), so_pin.size(), In(kNewLabel));
}

const ChildRole kInitialiser("initialiser", [](const ChildArguments& arguments) {
  Pkcs11Client client;
  ReadLineFromParent();
  ASSERT_EQ(client.p11->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(client.TokenInfo().flags & CKF_TOKEN_INITIALIZED, CKF_TOKEN_INITIALIZED);
  WriteLineToParent("ready");
  ReadLineFromParent();
  const CK_RV rv = arguments.empty() ? InitToken(client) : InitToken(client, arguments[0]);
  WriteLineToParent(std::to_string(rv));
});

void KillAtCommand(sim::Token& token, ChildProcess& child, size_t cut) {
  ASSERT_EQ(child.Ask("get ready"), "ready");
  std::atomic<size_t> seen = 0;
  token.OnCommand([&](const sim::Exchange& /*exchange*/) {
    // With `cut` 2 the third command kills, as `seen++` gives the count before it.
    if (seen++ == cut) child.Kill();
  });
  child.WriteLine("go");
  EXPECT_TRUE(WaitUntil([&] { return seen > cut; }));
  // The callback holds references to `seen` and other locals, so it must go before they do.
  token.OnCommand(nullptr);
}

}  // namespace qx::test
