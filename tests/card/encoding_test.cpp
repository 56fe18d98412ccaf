// DES, commands, reports and answers against published vectors and bytes written out by hand.
#include <gmock/gmock.h>
#include <openssl/des.h>

#include "card/apdu.h"
#include "card/card_answers.h"
#include "card/des.h"
#include "card/hid_report.h"
#include "card/key_records.h"
#include "card/pin.h"
#include "support/hex.h"

namespace qx {
namespace {

constexpr std::array<uint8_t, 16> kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr DesKey kSingleKey = std::span(kKey).first<8>();
constexpr DesBlock kChallenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

auto IsHex(std::string_view hex) { return testing::ElementsAreArray(FromHex(hex)); }

// Bytes beyond the given hex stay zero, so a comparison with this also shows that a report has
// nothing left in its tail.
HidFeatureReport Report(std::string_view hex) {
  HidFeatureReport report{};
  std::ranges::copy(FromHex(hex), report.begin());
  return report;
}

TEST(Encoding, CiphersMatchPublishedVectors) {
  // FIPS 81, table B1.
  EXPECT_THAT(DesEcbEncrypt(kSingleKey, AsBytes("Now is the time for all ")),
              IsHex("3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"));
  // ICAO Doc 9303, the first block of the worked example of Basic Access Control.
  const Bytes key = FromHex("AB94FDECF2674FDF B9B391F85D7F76F2");
  EXPECT_THAT(TripleDesEcbEncrypt(TripleDesKey(key), FromHex("781723860C06C226")),
              IsHex("72C29C2371CC9BDB"));

  // Three bytes are filled up to eight with 80 and zeros. The 24 bytes above gave 24, so data that
  // ends on a block boundary gets no extra block here.
  EXPECT_EQ(DesEcbEncrypt(kSingleKey, FromHex("AABBCC")),
            DesEcbEncrypt(kSingleKey, FromHex("AABBCC8000000000")));
}

TEST(Encoding, MacsMatchPublishedVectors) {
  // ISO/IEC 9797-1, the examples of algorithms 1 and 3 with padding method 2.
  const ByteView whole_blocks = AsBytes("Now is the time for all ");
  // These 22 bytes need only 80 00 to fill the third block. Method 2 adds the 80 in every case, so
  // the 24 bytes of whole_blocks run into a fourth one.
  const ByteView ragged = AsBytes("Now is the time for it");
  EXPECT_THAT(DesCbcMac(kSingleKey, {}, whole_blocks), IsHex("10E1F0F1"));
  EXPECT_THAT(DesCbcMac(kSingleKey, {}, ragged), IsHex("A924C721"));
  EXPECT_THAT(RetailMac(kKey, {}, whole_blocks), IsHex("E9086230"));
  EXPECT_THAT(RetailMac(kKey, {}, ragged), IsHex("5A692CE6"));
}

// A few vectors can miss a wrong entry in an S-box; a chain of this length visits them all.
TEST(Encoding, DesAgreesWithLibcrypto) {
  DesBlock key = kChallenge;
  DesBlock block{};
  for (int i = 0; i < 200; ++i) {
    DES_key_schedule schedule;
    // Later keys are ciphertexts with arbitrary parity bits, which the checking variant of this
    // function would refuse.
    DES_set_key_unchecked(reinterpret_cast<DES_cblock*>(key.data()), &schedule);
    DesBlock expected{};
    DES_ecb_encrypt(reinterpret_cast<DES_cblock*>(block.data()),
                    reinterpret_cast<DES_cblock*>(expected.data()), &schedule, DES_ENCRYPT);
    ASSERT_EQ(DesEncryptBlock(key, block), expected);
    ASSERT_EQ(DesDecryptBlock(key, expected), block);
    // The ciphertext becomes the next key and the old key the next block, so round two encrypts
    // 1122334455667788 under the result of round one. Both inputs thus change from round to round.
    block = std::exchange(key, expected);
  }
}

// The cryptograms and MACs come from the openssl command.
TEST(Encoding, CommandsInEveryMode) {
  const Bytes four = FromHex("DEADBEEF");
  const Bytes fifteen = FromHex("0102030405060708090A0B0C0D0E0F");
  constexpr ApduHeader kPlain = {0x00, 0xB0, 0x01, 0x02};
  constexpr ApduHeader kCode = {0x84, 0xEC, 0x02, 0x00};
  constexpr ApduHeader kPin = {0x84, 0xF4, 0x0B, 0x00};
  // Without data the fifth byte is the expected length, 232 giving E8. With data it counts the
  // bytes that follow, and the expected length of 8 is not sent. A MAC adds four bytes: 4 + 4 =
  // 08. Encryption turns 15 bytes into 24, and the MAC makes that 28, or 1C.
  const std::vector<std::pair<Apdu, std::string>> cases = {
      {{kPlain}, "00B00102 00"},
      {{kPlain, {}, 232}, "00B00102 E8"},
      {{kPlain, four, 8}, "00B00102 04 DEADBEEF"},
      {{kCode, four, 8, SmMode::kMac, kSingleKey}, "84EC0200 08 DEADBEEF 997E88B6"},
      {{kCode, four, 0, SmMode::kMac, kKey}, "84EC0200 08 DEADBEEF EF289544"},
      {{kPin, four, 0, SmMode::kEncryptAndMac, kSingleKey},
       "84F40B00 0C D182F9519F946D9E 5198D55F"},
      {{kPin, fifteen, 0, SmMode::kEncryptAndMac, kKey},
       "84F40B00 1C B009F1926618C63F DECFC0F111152B12 F1FBCF2A56D19BA7 11AE2A5B"},
  };
  for (const auto& [apdu, expected] : cases) {
    EXPECT_THAT(EncodeApdu(apdu, kChallenge), testing::Optional(IsHex(expected))) << expected;
  }
}

TEST(Encoding, RefusesCommandsThatDoNotFit) {
  const auto fits = [](size_t length, SmMode mode, ByteView key = kKey) {
    return EncodeApdu({.data = Bytes(length), .mode = mode, .key = key}, kChallenge).has_value();
  };
  // The length byte holds at most 255, and a MAC takes four of these, hence 251. Encryption adds
  // at least two bytes and rounds up to eight: 246 becomes 248, or 252 with the MAC, but 247 would
  // become 256.
  for (const auto& [mode, longest] : {std::pair<SmMode, size_t>{SmMode::kPlain, 255},
                                      {SmMode::kMac, 251},
                                      {SmMode::kEncryptAndMac, 246}}) {
    EXPECT_TRUE(fits(longest, mode)) << longest;
    EXPECT_FALSE(fits(longest + 1, mode)) << longest;
  }
  EXPECT_FALSE(fits(4, SmMode::kMac, ByteView(kKey).first(12)));
  EXPECT_FALSE(EncodeApdu({.le = 256}, kChallenge));
}

TEST(Encoding, AnswerIsSplitIntoDataAndStatus) {
  // The second argument limits the data without its status: two bytes pass with 2 and fail with 1,
  // although the card reported 9000.
  const CardAnswer answer = ParseAnswer(FromHex("AABB 6282"), 2);
  EXPECT_EQ(answer.status, 0x6282);
  EXPECT_THAT(answer.data, IsHex("AABB"));
  EXPECT_EQ(ParseAnswer(FromHex("AABB 9000"), 1).status, SW_REPLY_TOO_LONG);
  EXPECT_EQ(ParseAnswer(FromHex("90"), 0).status, SW_TRANSPORT_FAILED);
}

TEST(Encoding, KeyAndPinRecords) {
  // Numbers are passed with the high byte first and stored reversed, 0103 as 0301, while the
  // modulus length 0003 is not reversed. The byte 4E or 44 tells public from private.
  const Bytes e = FromHex("0103");
  const Bytes number = FromHex("A1A2A3");
  EXPECT_THAT(BuildRsaKeyRecord(KeyRecordKind::kPublicKey, e, number),
              testing::Optional(IsHex("0000 45 02 0301 4E 82 0003 A3A2A1")));
  EXPECT_THAT(BuildRsaKeyRecord(KeyRecordKind::kPrivateKey, e, number),
              testing::Optional(IsHex("0000 45 02 0301 44 82 0003 A3A2A1")));
  // The MD5 of this PIN has FF as its fifth byte.
  EXPECT_THAT(BuildPinRecord(5, AsBytes("1012")), IsHex("55 00 F33BA15EFEA5C10E873BF3842AFB46A6"));
}

TEST(Encoding, PublicKeyAnswerMustHoldWhatItsLengthsAnnounce) {
  for (const char* answer : {"45 02 0301 4E 82 0003 A3A2A1", "45 02 0301 4E 82 0003 A3A2A1 00FF"}) {
    const RsaPublicNumbers key = ParsePublicKey(FromHex(answer)).value_or(RsaPublicNumbers());
    EXPECT_THAT(key.exponent, IsHex("0103"));
    EXPECT_THAT(key.modulus, IsHex("A1A2A3"));
  }

  // In turn: nothing, an exponent length beyond the end, a modulus length cut in half, two that
  // exceed the three bytes present, an empty modulus, and the 44 of a private key.
  for (const char* answer :
       {"", "45 FF 0301 4E 82 0003 A3A2A1", "45 02 0301 4E 82 00", "45 02 0301 4E 82 FFFF A3A2A1",
        "45 02 0301 4E 82 0004 A3A2A1", "45 02 0301 4E 82 0000", "45 02 0301 44 82 0003 A3A2A1"}) {
    EXPECT_FALSE(ParsePublicKey(FromHex(answer))) << answer;
  }
}

TEST(Encoding, MessageIsCutIntoReports) {
  Bytes message(130, 0x77);
  HidFeatureReport report{};
  EncodeReport(message, 58, report);
  EXPECT_EQ(report, Report("00 0082 003A 003A" + std::string(2 * 58, '7')));
  EncodeReport(message, 116, report);
  // Only 130 - 116 = 14 bytes remain. The report still held 58 bytes of the earlier piece, so
  // equality requires the encoder to clear what it does not fill.
  EXPECT_EQ(report, Report("00 0082 0074 000E" + std::string(2 * 14, '7')));
}

TEST(Encoding, ReplyIsAssembledOnlyFromSoundReports) {
  using enum ReplyAssembler::Progress;
  const std::vector<std::pair<std::string, ReplyAssembler::Progress>> second_reports = {
      {"00 0004 0002 0002 9000", kComplete},    {"00 0000 0000 0000", kNotReady},
      {"00 0004 0000 0002 AABB", kIncomplete},   // Repeated.
      {"00 0004 0003 0001 00", kMalformed},      // After a gap.
      {"00 0004 0002 0003 900000", kMalformed},  // Past its total.
      {"00 0003 0002 0001 90", kMalformed},      // With another total.
  };
  for (const auto& [report, expected] : second_reports) {
    ReplyAssembler assembler(4);
    ASSERT_EQ(assembler.Add(Report("00 0004 0000 0002 AABB")), kIncomplete);
    EXPECT_EQ(assembler.Add(Report(report)), expected) << report;
    // The reply has its announced four bytes from the first report on, zero where nothing has
    // arrived. A refused or repeated report changes none of them.
    EXPECT_THAT(assembler.Reply(), IsHex(expected == kComplete ? "AABB9000" : "AABB0000"));
  }
  EXPECT_EQ(ReplyAssembler(260).Add(Report("00 0105 0000 003A")), kMalformed);
  // 003B is 59, one more than the 58 bytes that a full report carries in the test above.
  EXPECT_EQ(ReplyAssembler(260).Add(Report("00 003B 0000 003B")), kMalformed);
}

}  // namespace
}  // namespace qx
