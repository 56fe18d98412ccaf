// Formatting, and telling a token from a card that is not one.
#include <functional>
#include <future>

#include "card/card_fixture.h"
#include "support/wait_until.h"

namespace qx::test {
namespace {

using sim::Ins;

class CardFormat : public CardFixture {
 protected:
  // Both area sizes have two different bytes, so a swapped byte order shows: 0x1234 is 34120000 in
  // the header, but 1234 in the command that creates the file.
  FormatParams params_ = {.version = {1, 0},
                          .label = "Fresh",
                          .so_pin = "87654321",
                          .user_pin = "12345678",
                          .so_pin_tries = 15,
                          .user_pin_tries = 5,
                          .key_pair_count = 2,
                          .header_byte = 0x77,
                          .public_area_size = 0x1234,
                          .private_area_size = 0x0567,
                          .customer_code_mode = CUSTOMER_CODE_MATCH_ALL};
};

TEST_F(CardFormat, BlankCardBecomesAToken) {
  Insert(sim::BlankChip());
  const auto card = NewCard();
  EXPECT_EQ(card->OpenCaches(/*announce=*/false), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(card->FormatCard(&params_), CKR_ARGUMENTS_BAD) << "it has no customer code to match";
  params_.customer_code_mode = CUSTOMER_CODE_MATCH_NONE;
  ASSERT_EQ(card->FormatCard(&params_), CKR_OK);
  EXPECT_EQ(slot_.logouts, 1);

  const std::string serial = BytesToHex(token_.Snapshot().serial);
  const auto text = [](std::string field, size_t width) {
    field.resize(width, ' ');
    return BytesToHex(AsBytes(field));
  };
  // The file is 474 bytes long. Magic, version and customer code take ten, the area sizes are at
  // 86 and 90, and the entry limits 3C and 1E (60 and 30) explain the 360 zeros at the end: 90
  // entries of four bytes.
  EXPECT_EQ(token_.FileBytes(sim::kHeaderEf),
            FromHex(text("QXFS", 4) + "0100" + BytesToHex(kEdition.customer_code) +
                    text("Fresh", 32) + text("HalvikZalt", 16) + text(serial, 16) +
                    "00008800 10000000 04000000 34120000 67050000 3C 1E 02 77 00000000 0100 0100" +
                    std::string(2 * (8 + 360), '0')));
  // Compared as raw bytes, so a field of another width fails as well. Flags 0x88040C mean token
  // initialized, login required, user PIN set, and both PINs still to be changed. Free memory
  // equals the total, as nothing is stored yet.
  EXPECT_EQ(BytesToHex(BytesOf(InfoOf(*card))),
            BytesToHex(FromHex(text("Fresh", 32) + text(kEdition.manufacturer, 32) +
                               text("HalvikZalt", 16) + text(serial, 16) + "0C048800" +
                               std::string(2 * 16, '0') +
                               "10000000 04000000 34120000 34120000 67050000 67050000 0100 0100" +
                               std::string(2 * 16, '0'))));
  EXPECT_EQ(card->SerialText(), serial);
  EXPECT_EQ(card->GetKeyPairCount(), 2);

  LogIn(*card);
  Store(*card, Area::kPrivate, "works");
  EXPECT_EQ(TextsOf(*ConnectAsUser(), Area::kPrivate), (Texts{{0, "works"}}));
  // Counted since the blank chip was put in: formatting fills the caches itself, and the second
  // card object finds the record there.
  EXPECT_EQ(token_.Count(Ins::kReadBinary), 0U);
}

TEST_F(CardFormat, BlockedPinIsNoLongerReported) {
  Insert(sim::FormattedChip({.user_tries = 1}));
  const auto card = Connect();
  ASSERT_EQ(card->VerifyPin(CKU_USER, AsBytes("wrong")), CKR_PIN_INCORRECT);
  ASSERT_EQ(card->FormatCard(&params_), CKR_OK);
  PinRetryInfo retries{};
  ASSERT_EQ(card->GetPinRetryInfo(retries), CKR_OK);
  EXPECT_EQ(CK_FLAGS{retries.token_flags}, 0x88040CU);
}

TEST_F(CardFormat, CreatesTheFileTreeCommandByCommand) {
  const auto card = Connect();
  token_.ClearLog();
  // Counting bytes make the reset answer recognizable. The 15-byte write below carries it from its
  // third byte on, with 0B0C0D replaced by the last three bytes of the customer code.
  token_.Inject({.ins = Ins::kReset}, sim::AlterAnswer([](Bytes& atr) {
                  atr = FromHex("3B00 020304050607 08090A0B0C0D 0E0F10");
                }));
  ASSERT_EQ(card->FormatCard(&params_), CKR_OK);

  // Challenges and MACs are left out, since the token has checked them; so is the header.
  std::vector<Bytes> commands = TakeCommands();
  std::erase_if(commands, [](const Bytes& command) { return command[1] == 0x84; });
  for (Bytes& command : commands) {
    // Class 0x84 marks a command ending in a four-byte MAC. The length byte still counts it: 06
    // stands before the two bytes 3F00.
    if (command[0] == 0x84) command.resize(command.size() - 4);
    if (command[1] == 0xD6 && command[4] != 15) command.resize(5);
  }
  const std::string code = BytesToHex(kEdition.customer_code);
  const std::string key = BytesToHex(kCreationKey);
  const std::string aid = "A00000000386980703 00000000000000";
  const std::string tail = "1010101010101010 0000";
  // The header goes out as 232 + 232 + 10 bytes, the 474 (01DA) its file was created with, and
  // after the command that fetches the serial it must hold. Selecting by name at the end leaves
  // the card in the new application.
  EXPECT_EQ(commands,
            Commands({
                "00A40000 02 3F00",
                "84EE0000 06 3F00",
                "84EC0200 08" + code,
                "57525354 00",
                "84E00000 2D 3F00 0411 0050 C0C010 315041592E5359532E4444463031 0000" + key,
                "84E00200 17 2F01 000F 008000 C0C0" + tail,
                "00D60000 0F 020304050607 08090A" + code.substr(2) + "0E0F10",
                "84E00100 2D 5C3E 0601 09D5 C0C010" + aid + key,
                "84E00200 17 FFFD 056E 158000 1010" + tail,
                "84F00001 17 008A 22 340434 40 0000 4504 01000100 44 820080",
                "84F00001 17 008A 2A 100410 40 0000 4504 01000100 4E 820080",
                "84F00002 17 008A 22 340434 40 0000 4504 01000100 44 820080",
                "84F00002 17 008A 2A 100410 40 0000 4504 01000100 4E 820080",
                "84F00000 1D 0010 03 1010C0 01 0000" + BytesToHex(kSecureMessagingKey),
                "84F00000 1D 0010 0B 100438 01 5500 25D55AD283AA400AF464C76D713C07AD",
                "84F00001 1D 0010 0B 1008C0 01 FF00 5E8667A439C68F5145DD2FCBECF02209",
                "84E00200 17 A001 01DA 000000 1010" + tail,
                "80EA0000 08",
                "00D60000 E8",
                "00D600E8 E8",
                "00D601D0 0A",
                "84E00200 17 A002 1234 000000 1010" + tail,
                "84E00200 17 A003 0567 000000 3434" + tail,
                "00A40400 10" + aid,
            }));
}

TEST_F(CardFormat, BadParametersEraseNothing) {
  const auto card = Connect();
  token_.ClearLog();
  // One wrong field per entry. A PIN of 17 characters is one over the maximum that the token
  // reports, and 65536 does not fit the two bytes that a file size has when the file is created.
  const std::vector<std::function<void(FormatParams&)>> mistakes = {
      [](FormatParams& p) { p.version.major = 2; },
      [](FormatParams& p) { p.version.minor = 1; },
      [](FormatParams& p) { p.label = nullptr; },
      [](FormatParams& p) { p.so_pin = nullptr; },
      [](FormatParams& p) { p.user_pin = nullptr; },
      [](FormatParams& p) { p.so_pin = ""; },
      [](FormatParams& p) { p.user_pin = "12345678901234567"; },
      [](FormatParams& p) { p.so_pin_tries = 0; },
      [](FormatParams& p) { p.user_pin_tries = 16; },
      [](FormatParams& p) { p.key_pair_count = 10; },
      [](FormatParams& p) { p.public_area_size = 0; },
      [](FormatParams& p) { p.private_area_size = 65536; },
  };
  for (size_t i = 0; i < mistakes.size(); ++i) {
    FormatParams params = params_;
    mistakes[i](params);
    EXPECT_EQ(card->FormatCard(&params), CKR_ARGUMENTS_BAD) << i;
  }
  EXPECT_EQ(card->FormatCard(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.Count(), 0U);
}

TEST_F(CardFormat, ModeSaysWhichBytesOfTheCustomerCodeMustMatch) {
  struct Case {
    size_t wrong_byte;
    uint8_t mode;
    CK_RV expected;
  };
  // Mode 1 lets byte 1 differ but not byte 3, and mode 2 lets byte 2 differ but not byte 1. The
  // code starts at offset 6, after magic and version.
  for (const Case& row :
       {Case{0, 0, CKR_ARGUMENTS_BAD}, Case{0, 4, CKR_ARGUMENTS_BAD}, Case{1, 1, CKR_OK},
        Case{3, 1, CKR_ARGUMENTS_BAD}, Case{2, 2, CKR_OK}, Case{1, 2, CKR_ARGUMENTS_BAD}}) {
    sim::ChipMemory memory = sim::FormattedChip();
    memory.files[sim::kHeaderEf][6 + row.wrong_byte] ^= 1;
    Insert(memory);
    params_.customer_code_mode = row.mode;
    EXPECT_EQ(Connect()->FormatCard(&params_), row.expected) << row.wrong_byte << +row.mode;
    EXPECT_EQ(token_.Snapshot() == memory, row.expected != CKR_OK);
  }
}

TEST_F(CardFormat, CardWithAnUnusableHeaderIsRefusedButCanBeFormatted) {
  // The second value is the answer to opening the caches: a wrong magic passes there and is
  // refused by the calls after it. Byte 87 is the nonzero one of the public size at 86, and byte
  // 92 adds 65536 to the private size at 90.
  const std::vector<std::pair<std::function<void(Bytes&)>, CK_RV>> damages = {
      {[](Bytes& file) { file[0] = 'X'; }, CKR_OK},
      {[](Bytes& file) { file.resize(473); }, CKR_TOKEN_NOT_RECOGNIZED},
      {[](Bytes& file) { file[87] = 0; }, CKR_TOKEN_NOT_RECOGNIZED},  // No public area.
      {[](Bytes& file) { file[92] = 1; }, CKR_TOKEN_NOT_RECOGNIZED},  // A private one over 64 KiB.
  };
  for (const auto& [damage, opening] : damages) {
    sim::ChipMemory memory = sim::FormattedChip();
    damage(memory.files[sim::kHeaderEf]);
    Insert(memory);
    const auto card = NewCard();
    EXPECT_EQ(card->OpenCaches(/*announce=*/false), opening);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(card->GetTokenInfo(info), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(card->InitToken(AsBytes(sim::kSoPin), "Label"), CKR_TOKEN_NOT_RECOGNIZED);
    RecordOffset offset = 0;
    EXPECT_NE(card->AllocateRecord(Area::kPublic, AsBytes("record"), offset), CKR_OK);

    // A full customer code match is still asked for, which works because no damage touches the
    // code in bytes 6 to 9.
    EXPECT_EQ(card->FormatCard(&params_), CKR_OK);
    EXPECT_TRUE(card->IsRecognized());
  }
}

TEST_F(CardFormat, FailureAtAnyStepIsReportedAndFormattingAgainMendsIt) {
  const auto card = Connect();
  // In the order of the steps. The skip value lets that many matching commands through: the third
  // update carries the middle part of the header, after the reset bytes and the first part, and
  // the seventh create makes A003, the last file.
  const std::vector<std::pair<sim::Trigger, sim::Fault>> faults = {
      {{.ins = Ins::kDeleteFile}, sim::AnswerWith({0x90})},
      {{.ins = Ins::kWriteCustomerCode}, sim::Refuse(0x6581)},
      {{.ins = Ins::kReset}, sim::AnswerWith(Bytes(13, 0x3B))},
      {{.ins = Ins::kCreateKeyRecord, .skip = 2}, sim::Refuse(0x6581)},
      {{.ins = Ins::kReadSerial}, sim::ResizeAnswer(7)},
      {{.ins = Ins::kUpdateBinary, .skip = 2}, sim::Refuse(0x6581)},
      {{.ins = Ins::kCreateFile, .skip = 6}, sim::Refuse(0x6581)},
  };
  for (const auto& [trigger, fault] : faults) {
    // No fresh token between rounds: each format starts on what the last failure left, and must
    // pass the customer code match again to reach its own fault.
    token_.Inject(trigger, fault);
    EXPECT_EQ(card->FormatCard(&params_), CKR_DEVICE_ERROR);
    EXPECT_EQ(token_.Log().back().Instruction(), trigger.ins);
    EXPECT_FALSE(card->IsRecognized());
  }
  EXPECT_EQ(card->FormatCard(&params_), CKR_OK);
}

TEST_F(CardFormat, WaitsUntilTheOtherProcessesHaveClosedTheirCaches) {
  const auto card = Connect();
  const auto other = ConnectAsUser();
  Store(*other, Area::kPrivate, "old");
  token_.ClearLog();

  // Nothing before CloseCaches may return early. This future waits for the thread in its
  // destructor, which runs while the other card still has its caches open, and those are what the
  // format waits for.
  auto formatting = std::async(std::launch::async, [&] { return card->FormatCard(&params_); });
  EXPECT_TRUE(WaitUntil([&] { return !other->IsCacheUsable(CardFileIndex::kDirectory); }));
  EXPECT_EQ(formatting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(token_.Count(), 0U);
  other->CloseCaches();
  ASSERT_EQ(formatting.get(), CKR_OK);

  ASSERT_EQ(other->OpenCaches(/*announce=*/true), CKR_OK);
  EXPECT_EQ(InfoOf(*other).ulFreePrivateMemory, 0x567U);
}

}  // namespace
}  // namespace qx::test
