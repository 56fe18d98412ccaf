// Most tests start from FormattedChip, so it must be what the product itself makes of a blank chip.
#include "support/pkcs11_test.h"

namespace qx::test {
namespace {

using ChipFactory = Pkcs11Test;

TEST_F(ChipFactory, GivesWhatFormattingThroughTheModuleGives) {
  const sim::ChipMemory blank = sim::BlankChip();
  Replug(blank);
  const FormatParams params = {.version = {1, 0},
                               .label = "Demo",
                               .so_pin = "87654321",
                               .user_pin = "12345678",
                               .so_pin_tries = 10,
                               .user_pin_tries = 10,
                               .key_pair_count = 9,
                               .public_area_size = 16384,
                               .private_area_size = 8192,
                               .customer_code_mode = CUSTOMER_CODE_MATCH_NONE};
  ASSERT_EQ(vendor->AuxFormatToken(slot, &params), CKR_OK);

  const sim::ChipMemory expected = sim::FormattedChip({}, blank);
  EXPECT_EQ(token.Snapshot().files, expected.files);
  EXPECT_TRUE(token.Snapshot() == expected);
  EXPECT_NE(sim::BlankChip().serial, blank.serial);
}

}  // namespace
}  // namespace qx::test
