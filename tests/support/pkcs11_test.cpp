#include "support/pkcs11_test.h"

#include <algorithm>

namespace qx::test {

void Pkcs11Test::SetUp() {
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  // The last test may have ended with a second process as the watcher, or with more tokens in.
  ASSERT_TRUE(WaitUntil([&] { return sim::WatcherCount() > 0 && SlotsWithToken().empty(); }));
  PutIn();
  ASSERT_NE(session, CK_INVALID_HANDLE);
  token.ClearLog();
}

void Pkcs11Test::TearDown() {
  p11->C_Initialize(nullptr);  // The test may have finalised.
  for (CK_SLOT_ID id = 1; id <= 4; ++id) p11->C_CloseAllSessions(id);
  token.Unplug();
  while (p11->C_Finalize(nullptr) == CKR_OK) {
  }
}

CK_SLOT_ID Pkcs11Test::PlugIn(sim::HidToken& device) const {
  const std::vector<CK_SLOT_ID> before = SlotsWithToken();
  device.Plug();
  std::vector<CK_SLOT_ID> added;
  EXPECT_TRUE(WaitUntil([&] {
    std::ranges::set_difference(SlotsWithToken(), before, std::back_inserter(added));
    return !added.empty();
  })) << "the module did not take the token";
  return added.empty() ? 0 : added.front();
}

void Pkcs11Test::PullOut(sim::HidToken& device) const {
  const size_t before = SlotsWithToken().size();
  device.Unplug();
  EXPECT_TRUE(WaitUntil([&] { return SlotsWithToken().size() < before; }));
}

void Pkcs11Test::Replug() {
  TakeOut();
  PutIn();
}

void Pkcs11Test::Replug(sim::ChipMemory chip) {
  TakeOut();
  token.Restore(std::move(chip));
  PutIn();
}

void Pkcs11Test::CloseAllSessions() {
  EXPECT_EQ(p11->C_CloseAllSessions(slot), CKR_OK);
  session = CK_INVALID_HANDLE;
}

void Pkcs11Test::HideKeyFile(const RsaKey& key) {
  const SecureBytes modulus = Reversed(key.n);  // As the card holds it.
  token.Inject({.ins = sim::Ins::kReadPublicKey, .times = sim::kAlways},
               sim::AlterAnswer([modulus](Bytes& answer) {
                 const auto found =
                     std::search(answer.begin(), answer.end(), modulus.begin(), modulus.end());
                 if (found != answer.end()) answer = {0x65, 0x81};  // A memory failure.
               }));
}

void Pkcs11Test::TakeOut() {
  CloseAllSessions();
  token.Unplug();
  EXPECT_TRUE(WaitUntil([&] { return std::ranges::count(SlotsWithToken(), slot) == 0; }));
}

void Pkcs11Test::PutIn() {
  slot = PlugIn(token);
  EXPECT_THAT(p11->C_OpenSession(slot, kReadWrite, nullptr, nullptr, &session),
              testing::AnyOf(CKR_OK, CKR_TOKEN_NOT_RECOGNIZED));
}

}  // namespace qx::test
