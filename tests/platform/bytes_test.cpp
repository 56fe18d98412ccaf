/*
 * Checks the byte helpers, the reader and the writer against small fixed values, including the
 * inputs they must refuse. Reader and writer are run over the same bytes, so that they have to
 * agree on the order.
 */
#include "platform/bytes.h"

#include <gtest/gtest.h>

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "support/hex.h"

namespace qx {
namespace {

TEST(ByteHelpers, TextIsPaddedWithBlanksOrRefusedWhole) {
  Bytes field(5, 'x');
  // Six characters do not fit in five, and the field must keep its old content, not a cut text.
  EXPECT_FALSE(CopyBlankPadded(field, "Tokens"));
  EXPECT_EQ(AsText(field), "xxxxx");
  EXPECT_TRUE(CopyBlankPadded(field, "Token"));
  EXPECT_EQ(AsText(field), "Token");
  EXPECT_TRUE(CopyBlankPadded(field, "To"));
  EXPECT_EQ(AsText(field), "To   ");
}

TEST(ByteHelpers, NumbersAreConverted) {
  Bytes number = {0x0A, 0xFF, 0x00};
  EXPECT_EQ(BytesToHex(number), "0AFF00");
  ReverseBytes(number);
  EXPECT_EQ(BytesToHex(number), "00FF0A");
  EXPECT_EQ(BytesToHex(WithoutLeadingZeros(number)), "FF0A");
  EXPECT_TRUE(WithoutLeadingZeros(Bytes(3)).empty());
}

TEST(ByteHelpers, ReaderAndWriterKeepTheirByteOrders) {
  const Bytes bytes = FromHex("01 0203 0405 06070809");
  ByteReader reader(bytes);
  EXPECT_EQ(reader.U8(), 0x01);
  EXPECT_EQ(reader.U16Le(), 0x0302);
  EXPECT_EQ(reader.U16Be(), 0x0405);
  EXPECT_EQ(reader.U32Le(), 0x09080706U);
  EXPECT_TRUE(reader.Ok() && reader.AtEnd());
  EXPECT_TRUE(
      SameBytes(ByteWriter().U8(1).U16Le(0x0302).U16Be(0x0405).U32Le(0x09080706).View(), bytes));
}

TEST(ByteHelpers, ReadingPastTheEndFailsForGood) {
  const Bytes bytes = FromHex("01 02 03");
  ByteReader reader(bytes);
  // Four bytes are wanted and three are there. The failure sticks, so U8() gives 0 and not the 01
  // still unread.
  EXPECT_EQ(reader.U32Le(), 0U);
  EXPECT_EQ(reader.U8(), 0);
  EXPECT_TRUE(reader.Take(0).empty());
  EXPECT_FALSE(reader.Ok());
}

}  // namespace
}  // namespace qx
