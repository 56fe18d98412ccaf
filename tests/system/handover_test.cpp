// A token that changes hands: C_InitToken, and then its new owner.

#include <chrono>

#include "support/csp_test.h"
#include "system/stocked_token.h"

namespace qx::test {
namespace {

using Handover = CspTest;

TEST_F(Handover, NewOwnerOfAFullTokenFindsNothingOfTheOldOneAndSigns) {
  Login();
  StockFullToken(*this);
  const sim::ChipMemory stocked = token.Snapshot();

  CloseAllSessions();
  token.ClearLog();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(p11->C_InitToken(slot, In(sim::kSoPin), sim::kSoPin.size(), In("Next")), CKR_OK);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("C_InitToken took %.0f ms and %zu commands\n", took.count(), token.Count());
  ExpectNothingPrivateLeft(stocked, token.Snapshot());

  OpenSession();
  ASSERT_EQ(TryLogin(CKU_USER, kDefaultUserPin), CKR_OK);
  EXPECT_THAT(Find(), testing::IsEmpty());
  const KeyPair pair = GenerateKeyPair();
  EXPECT_TRUE(SignsAs(pair.private_key, PublicNumbers(pair.public_key)));
}

}  // namespace
}  // namespace qx::test
