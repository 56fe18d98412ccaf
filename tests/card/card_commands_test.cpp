// PINs, keys and the other commands of the card, over HID reports.
#include <functional>

#include "card/card_fixture.h"
#include "support/reference_crypto.h"

namespace qx::test {
namespace {

using sim::Ins;

const ByteView kUserPin = AsBytes(sim::kUserPin);
const ByteView kSoPin = AsBytes(sim::kSoPin);
const ByteView kOtherPin = AsBytes("other");

// Starts with a connected card that nobody has logged in to. The log is cleared after connecting,
// so it holds just the commands of the test itself.
class CardCommands : public CardFixture {
 protected:
  CardCommands() { token_.ClearLog(); }

  PinRetryInfo RetryInfo() {
    PinRetryInfo info{};
    EXPECT_EQ(card_->GetPinRetryInfo(info), CKR_OK);
    return info;
  }

  std::unique_ptr<HidCard> card_ = Connect();
};

// Pins down the exact bytes and order of the commands. ChangePin sends the old value followed by
// the new one, and RetryInfo takes two commands, one for each PIN. Key 2 appears as file 032A for
// its public half and 0322 for its private half.
TEST_F(CardCommands, AreTheBytesThatTheChipExpects) {
  const std::string user_value = "25D55AD283AA400AF464C76D713C07AD";
  const std::string so_value = "5E8667A439C68F5145DD2FCBECF02209";
  const RsaKey key = TestKey512();
  // Gives the simulated chip the key to return from the next generation.
  token_.QueueKey(key.n, key.d);
  CustomerCode code{};
  // Not a multiple of 8, so the random bytes are fetched as 8 + 8 + 4.
  Bytes random(20);
  RsaPublicNumbers numbers;
  Bytes block(64, 0x11);

  EXPECT_EQ(card_->ReadCustomerCode(code), CKR_OK);
  EXPECT_EQ(card_->GenerateRandom(random), CKR_OK);
  EXPECT_EQ(card_->ChangePin(CKU_SO, kSoPin, kUserPin), CKR_OK);
  EXPECT_EQ(card_->VerifyPin(CKU_USER, kUserPin), CKR_OK);
  RetryInfo();
  EXPECT_EQ(card_->GenerateRsaKeyPair(2, 512), CKR_OK);
  EXPECT_EQ(card_->ReadRsaPublicKey(2, numbers), CKR_OK);
  EXPECT_EQ(card_->RsaPrivateOperation(2, block, block), CKR_OK);
  // The file does not exist, but the command is still sent and closes the list below.
  EXPECT_EQ(card_->SelectFile(0x5015), CKR_DEVICE_ERROR);

  EXPECT_EQ(code, kEdition.customer_code);
  // The log counts from 0, and the customer code was entry 0, so entry 3 is the third request for
  // random bytes. Its 4 bytes must be the last of the 20.
  EXPECT_TRUE(SameBytes(ByteView(random).last(4), ByteView(token_.Log()[3].answer).first(4)));
  EXPECT_EQ(TakeCommands(), Commands({
                                "80FC0200 04",
                                "00840000 08",
                                "00840000 08",
                                "00840000 04",
                                "00240001 20" + so_value + user_value,
                                "00200000 10" + user_value,
                                "80FC0400 01",
                                "80FC0401 01",
                                "002201B8 04 8302032A",
                                "00460000 02 0200",
                                "80E62A03 00",
                                "002241B8 07 800180 83020322",
                                "002A8680 40" + std::string(128, '1'),
                                "00A40000 02 5015",
                            }));
}

// Uses up the three tries of the user PIN, then lets the SO set a new one. The flags and counters
// are checked along the way.
TEST_F(CardCommands, UserPinIsChangedBlockedAndReset) {
  Insert(sim::FormattedChip({.user_tries = 3, .so_tries = 7}));
  card_ = Connect();
  ASSERT_EQ(card_->ChangePin(CKU_USER, kUserPin, kOtherPin), CKR_OK);
  EXPECT_EQ(card_->VerifyPin(CKU_USER, kOtherPin), CKR_OK);

  // Both PINs still to be changed, token and user PIN initialised, login required.
  constexpr CK_FLAGS kFresh = 0x88040C;
  // The expected flags after each wrong PIN: 2 tries left is a low count, 1 left is also the final
  // try, and 0 left shows as locked alone.
  for (const CK_FLAGS flags : std::initializer_list<CK_FLAGS>{
           CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
           CKF_USER_PIN_LOCKED}) {
    EXPECT_EQ(card_->VerifyPin(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(RetryInfo().token_flags, kFresh | flags);
  }
  // Even the right PIN is refused once the tries are used up.
  EXPECT_EQ(card_->VerifyPin(CKU_USER, kOtherPin), CKR_PIN_LOCKED);
  EXPECT_EQ(card_->ChangePin(CKU_SO, kOtherPin, kOtherPin), CKR_PIN_INCORRECT);
  // Maximum and remaining tries, first of the SO PIN and then of the user PIN. The wrong SO PIN
  // above has taken one of its 7.
  const PinRetryInfo blocked = {7, 6, 3, 0, kFresh | CKF_USER_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW};
  EXPECT_EQ(BytesToHex(BytesOf(RetryInfo())), BytesToHex(BytesOf(blocked)));

  // Refused until the SO PIN has been verified.
  EXPECT_EQ(card_->InitUserPin(AsBytes("fresh")), CKR_DEVICE_ERROR);
  ASSERT_EQ(card_->VerifyPin(CKU_SO, kSoPin), CKR_OK);
  ASSERT_EQ(card_->InitUserPin(AsBytes("fresh")), CKR_OK);
  EXPECT_EQ(RetryInfo().user_tries_left, 3);
  EXPECT_EQ(card_->VerifyPin(CKU_USER, AsBytes("fresh")), CKR_OK);
  // The lock is gone, and the correct SO PIN has also restored its own counter.
  EXPECT_EQ(RetryInfo().token_flags, kFresh);
}

// Any refusal by the chip counts as a wrong PIN here, even status 6A88. An answer without a full
// status, or none at all, must be a device error, so that a transport failure is not blamed on the
// user.
TEST_F(CardCommands, FailedExchangeIsNotAWrongPin) {
  token_.Inject({}, sim::Refuse(0x6A88));
  EXPECT_EQ(card_->VerifyPin(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
  token_.Inject({}, sim::AnswerWith({0x90}));
  EXPECT_EQ(card_->VerifyPin(CKU_USER, kUserPin), CKR_DEVICE_ERROR);
  token_.Inject({}, sim::Pull(sim::PullMoment::kAnswerLost));
  EXPECT_EQ(card_->ChangePin(CKU_USER, kUserPin, kOtherPin), CKR_DEVICE_ERROR);
}

TEST_F(CardCommands, GeneratedKeyWorksWithItsPublicHalf) {
  LogIn(*card_);
  ASSERT_EQ(card_->GenerateRsaKeyPair(8, 1024), CKR_OK);
  RsaPublicNumbers key;
  ASSERT_EQ(card_->ReadRsaPublicKey(8, key), CKR_OK);
  ASSERT_EQ(key.modulus.size(), 128U);

  // 4 + 252 hex digits make 128 bytes, the length of the modulus. The leading zero byte keeps the
  // number below it.
  const Bytes block = FromHex("0001" + std::string(252, 'A'));
  Bytes result(block.size());
  ASSERT_EQ(card_->RsaPrivateOperation(8, block, result), CKR_OK);
  // Applying the public half to the result must give back the block, which holds only if both
  // halves belong together.
  EXPECT_EQ(ReferenceRawPublic({.n = key.modulus, .e = key.exponent}, result), block);
}

TEST_F(CardCommands, ImportedKeyComputesAsLibcryptoDoes) {
  const RsaKey key = TestKey();
  LogIn(*card_);
  ASSERT_EQ(card_->WriteRsaPublicKey(0, key.n, key.e), CKR_OK);
  ASSERT_EQ(card_->WriteRsaPrivateKey(0, key.e, key.d), CKR_OK);

  // Reconnects, so that the key is used from the card and not from anything the importing object
  // remembered.
  Replug();
  card_ = ConnectAsUser();
  RsaPublicNumbers numbers;
  ASSERT_EQ(card_->ReadRsaPublicKey(0, numbers), CKR_OK);
  EXPECT_EQ(numbers.modulus, key.n);
  EXPECT_EQ(numbers.exponent, key.e);
  Bytes block = FromHex("0001" + std::string(252, 'A'));
  // Computed first, because the card's operation overwrites its input: it gets the same buffer for
  // input and output.
  const Bytes expected = ReferenceRawPrivate(key, block);
  ASSERT_EQ(card_->RsaPrivateOperation(0, block, block), CKR_OK);
  EXPECT_EQ(block, expected);
}

// Arguments that can be judged without the card must be refused before any exchange.
TEST_F(CardCommands, BadArgumentsSendNothing) {
  // With only two key files, index 2 is already out of range for the private operation.
  Insert(sim::FormattedChip({.key_files = 2}));
  card_ = Connect();
  token_.ClearLog();
  const Bytes e = {1, 0, 1};
  Bytes number(128, 1);
  RsaPublicNumbers numbers;

  // 0x10000 + 1024 would pass as 1024 if the length were cut to 16 bits. A 1024-bit number has 128
  // bytes, so 129 is the first length that is too long.
  EXPECT_THAT((std::vector{
                  card_->VerifyPin(CKU_USER, {}),
                  card_->ChangePin(CKU_USER, {}, kOtherPin),
                  card_->ChangePin(CKU_USER, kUserPin, {}),
                  card_->InitUserPin({}),
                  card_->InitToken({}, "label"),
                  card_->InitToken(kSoPin, nullptr),
                  card_->SetTokenLabel(nullptr),
                  card_->GenerateRsaKeyPair(9, 1024),
                  card_->GenerateRsaKeyPair(0, 0x10000 + 1024),
                  card_->ReadRsaPublicKey(9, numbers),
                  card_->WriteRsaPublicKey(9, number, e),
                  card_->WriteRsaPublicKey(0, Bytes(129, 1), e),
                  card_->WriteRsaPublicKey(0, number, Bytes(65, 1)),
                  card_->WriteRsaPrivateKey(0, e, Bytes(129, 1)),
                  card_->RsaPrivateOperation(2, number, number),
              }),
              testing::Each(CKR_ARGUMENTS_BAD));
  EXPECT_EQ(card_->LoadSsf33Key(0, Bytes(16)), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card_->LoadScb2Key(0, Bytes(32)), CKR_FUNCTION_NOT_SUPPORTED);
  // Nothing was sent since the log was cleared, by the unsupported key loads either.
  EXPECT_EQ(token_.Count(), 0U);
}

// The answers keep their success status and differ only in length. Each call must notice that and
// stop there, without using the bytes or sending a further command.
TEST_F(CardCommands, SuccessWithAnAnswerOfTheWrongLengthIsAFailure) {
  const RsaKey key = TestKey();
  LogIn(*card_);
  ASSERT_EQ(card_->WriteRsaPublicKey(0, key.n, key.e), CKR_OK);
  const Bytes block(128, 1);
  Bytes out(128);
  CustomerCode code{};
  PinRetryInfo retries{};
  RsaPublicNumbers numbers;

  // One instruction, the answer lengths that must be rejected for it, and a call that sends it.
  struct Case {
    Ins ins;
    std::vector<size_t> wrong_lengths;
    std::function<CK_RV()> call;
  };
  const std::vector<Case> cases = {
      {Ins::kGetChallenge, {7, 9}, [&] { return card_->WriteRsaPrivateKey(0, key.e, key.d); }},
      {Ins::kGetChallenge, {0, 7, 9}, [&] { return card_->GenerateRandom(out); }},
      {Ins::kSelect, {1, 101}, [&] { return card_->SelectFile(sim::kHeaderEf); }},
      {Ins::kGetData, {3, 5}, [&] { return card_->ReadCustomerCode(code); }},
      {Ins::kGetData, {0, 2}, [&] { return card_->GetPinRetryInfo(retries); }},
      {Ins::kReadPublicKey, {0, 136}, [&] { return card_->ReadRsaPublicKey(0, numbers); }},
      {Ins::kPerformSecurityOperation,
       {127, 129},
       [&] { return card_->RsaPrivateOperation(0, block, out); }},
      {Ins::kReadSerial, {7, 9}, [&] { return NewCard()->OpenCaches(false); }},
      {Ins::kReadBinary, {231, 233}, [&] { return NewCard(true)->OpenCaches(false); }},
  };
  for (const auto& [ins, wrong_lengths, call] : cases) {
    SCOPED_TRACE(BytesToHex(BytesOf(ins)));
    for (const size_t length : wrong_lengths) {
      // Cleared for each length, so that the last command in the log belongs to this call.
      token_.ClearLog();
      token_.Inject({.ins = ins}, sim::ResizeAnswer(length));
      EXPECT_EQ(call(), CKR_DEVICE_ERROR) << length;
      // Byte 1 of a command is its instruction, so the last one sent must be the one with the
      // altered answer.
      EXPECT_EQ(TakeCommands().back()[1], static_cast<uint8_t>(ins)) << "went on after it";
    }
    // The same call works with an unaltered answer, so the failures came from the length and left
    // no lasting damage.
    EXPECT_EQ(call(), CKR_OK);
  }
}

TEST_F(CardCommands, MechanismsAreListedInAscendingOrder) {
  std::vector<CK_MECHANISM_TYPE> list(20);
  // One less than needed: the call fails but reports the required 20, with which the second call
  // succeeds.
  CK_ULONG count = 19;
  EXPECT_EQ(card_->GetMechanismList(list.data(), &count), CKR_BUFFER_TOO_SMALL);
  ASSERT_EQ(count, 20U);
  ASSERT_EQ(card_->GetMechanismList(list.data(), &count), CKR_OK);
  EXPECT_THAT(list,
              testing::ElementsAre(0x0, 0x1, 0x3, 0x4, 0x5, 0x6, 0x100, 0x101, 0x102, 0x110, 0x111,
                                   0x120, 0x121, 0x122, 0x131, 0x132, 0x133, 0x200, 0x210, 0x220));

  CK_MECHANISM_INFO info{};
  ASSERT_EQ(card_->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
  // Key sizes in bits, then the flags: CKF_HW with encrypt, decrypt, sign and verify, the last two
  // also with recovery, wrap and unwrap.
  EXPECT_THAT(info, testing::FieldsAre(512, 1024, 0x67B01));
  EXPECT_EQ(card_->GetMechanismInfo(CKM_DES3_CBC_PAD, &info), CKR_MECHANISM_INVALID);
  // A listed mechanism need not be done by the hardware: CKM_RSA_PKCS is in the list above, yet
  // only the raw RSA operation counts as the chip's.
  EXPECT_FALSE(card_->IsHardwareMechanism(CKM_RSA_PKCS));
  EXPECT_TRUE(card_->IsHardwareMechanism(CKM_RSA_X_509));
  EXPECT_TRUE(card_->IsHardwareMechanism(CKM_VENDOR_SSF33_ECB));
}

}  // namespace
}  // namespace qx::test
