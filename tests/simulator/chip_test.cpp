// The chip must refuse what a real one refuses, or a wrong driver would pass its tests.
#include "simulator/chip/chip.h"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include "platform/byte_reader.h"
#include "simulator/chip/factory.h"
#include "simulator/chip/secure_messaging.h"
#include "support/hex.h"
#include "support/reference_crypto.h"

namespace qx::sim {
namespace {

const ByteView kTransportKey = ByteView(kCreationKey).first(8);
const std::string kSelectApplication = "00A4 0400 10 A000000003869807 0300000000000000";
const std::string kUseKey1 = "0022 41B8 07 800180 8302 01 22";
const std::string kGenerateInKey1 = "0022 01B8 04 8302 01 2A";

std::string ByteHex(size_t value) { return BytesToHex(Bytes{static_cast<uint8_t>(value)}); }
std::string WithLength(const std::string& data) { return ByteHex(FromHex(data).size()) + data; }
std::string PinHex(std::string_view pin) { return BytesToHex(PinValue(pin)); }

Bytes Padded(Bytes bytes) {
  bytes.push_back(0x80);
  bytes.resize((bytes.size() + 7) / 8 * 8);
  return bytes;
}

// An 8-byte key gives single DES. With an IV it is CBC, and the IV becomes the last block.
Bytes Encrypt(Bytes data, ByteView key, Bytes* iv = nullptr) {
  const auto block = [](Bytes& bytes, size_t at) {
    return reinterpret_cast<DES_cblock*>(&bytes[at]);
  };
  Bytes key_bytes(key.begin(), key.end());
  DES_key_schedule k1;
  DES_key_schedule k2;
  DES_set_key_unchecked(block(key_bytes, 0), &k1);
  DES_set_key_unchecked(block(key_bytes, key.size() - 8), &k2);
  for (size_t at = 0; at < data.size(); at += 8) {
    Bytes zero(8);
    DES_ede2_cbc_encrypt(&data[at], &data[at], 8, &k1, &k2, block(iv ? *iv : zero, 0), DES_ENCRYPT);
  }
  return data;
}

std::string KeyRecordHex(const std::string& tag, const Bytes& number) {
  return "0000 4503 010001" + tag + "8200" + WithLength(BytesToHex(Reversed(number)));
}

class SimulatedChip : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Status(kSelectApplication), sw::kOk); }

  Bytes Data(const std::string& command) {
    Bytes answer = chip_.Execute(FromHex(command));
    answer.resize(answer.size() - 2);
    return answer;
  }

  int Status(const std::string& command) {
    const Bytes answer = chip_.Execute(FromHex(command));
    return ByteReader(ByteView(answer).last(2)).U16Be();
  }

  int Verify(uint8_t id, std::string_view pin) {
    return Status("0020 00" + ByteHex(id) + WithLength(PinHex(pin)));
  }

  std::string WithMac(const std::string& header, const std::string& data, ByteView key) {
    const std::string command = header + ByteHex(FromHex(data).size() + 4) + data;
    const Bytes message = Padded(FromHex(command));
    Bytes chain = Data("0084 0000 08");
    Encrypt({message.begin(), message.end() - 8}, key.first(8), &chain);
    Encrypt({message.end() - 8, message.end()}, key, &chain);
    return command + BytesToHex(ByteView(chain).first(4));
  }

  int WriteEncrypted(const std::string& p1p2, const Bytes& plain) {
    const std::string cryptogram = BytesToHex(Encrypt(plain, kSecureMessagingKey));
    return Status(WithMac("84F4" + p1p2, cryptogram, kSecureMessagingKey));
  }

  int WriteRecord(const std::string& p1p2, const std::string& record) {
    return WriteEncrypted(p1p2, Padded(FromHex(WithLength(record))));
  }

  std::string PrivateOperation(ByteView block) {
    EXPECT_EQ(Status(kUseKey1), sw::kOk);
    return "002A 8680" + WithLength(BytesToHex(block));
  }

  Chip chip_{FormattedChip({.user_tries = 3, .key_files = 2, .public_size = 256})};
};

// The examples of ISO/IEC 9797-1, annex A, with padding method 2.
TEST_F(SimulatedChip, MacsMatchThePublishedExamples) {
  const Bytes key = FromHex("0123456789ABCDEF FEDCBA9876543210");
  const std::string message = BytesToHex(AsBytes("Now is the time for all "));
  EXPECT_TRUE(HasValidMac(FromHex(message + "10E1F0F1"), ByteView(key).first(8), Bytes(8)));
  EXPECT_TRUE(HasValidMac(FromHex(message + "E9086230"), key, Bytes(8)));
}

TEST_F(SimulatedChip, RefusesMalformedCommandsAndChangesNothing) {
  ASSERT_EQ(Status("00A4 0000 02 A002"), sw::kOk);
  const ChipMemory before = chip_.Memory();
  const std::vector<std::pair<std::string, uint16_t>> cases = {
      {"00B0 0000", sw::kWrongLength},
      {"00B0 0000 00", sw::kWrongLength},
      {"00B0 0000 01 00", sw::kWrongLength},
      {"00D6 0000 02 01", sw::kWrongLength},
      {"00D6 0000 01 01 00", sw::kWrongLength},
      {"80B0 0000 01", sw::kWrongClass},
      {"0012 0000 00", sw::kUnknownInstruction},
      {"00B0 00FF 02", sw::kOutsideFile},
      {"00D6 00FF 02 0102", sw::kOutsideFile},
      {"00D6 FFFF 02 0102", sw::kOutsideFile},
      {"0084 0000 09", sw::kWrongLength},
      {"00A4 0000 02 5015", sw::kFileNotFound},
      {"00A4 0000 02 2F01", sw::kFileNotFound},
      {"00A4 0400 09 A00000000386980703", sw::kFileNotFound},
      {"0020 0002 01 00", sw::kRecordNotFound},
      {"0024 0000 01 00", sw::kWrongLength},
      {"0022 01B8 04 8302 03 2A", sw::kRecordNotFound},
      {"0022 01B8 04 8302 01 22", sw::kWrongData},
      {"0046 0000 02 0400", sw::kConditionsNotSatisfied},
      {"80E6 2A01 00", sw::kRecordNotFound},
      {"80FC 0200 03", sw::kWrongLength},
      {"84EE 0000 02 3F00", sw::kBadSecureMessage},
  };
  for (const auto& [command, status] : cases) EXPECT_EQ(Status(command), status) << command;
  EXPECT_TRUE(chip_.Memory() == before);
  EXPECT_EQ(Status("00B0 00FF 01"), sw::kOk);
}

TEST_F(SimulatedChip, AMacNeedsTheRightKeyAndAFreshChallenge) {
  const auto write_code = [&](ByteView key) { return WithMac("84EC 0200", "0A0B0C0D", key); };
  EXPECT_EQ(Status(write_code(kCreationKey)), sw::kBadSecureMessage);
  const std::string overtaken = write_code(kTransportKey);
  Status("80EA 0000 08");
  EXPECT_EQ(Status(overtaken), sw::kBadSecureMessage);
  EXPECT_EQ(chip_.Memory().customer_code, kEdition.customer_code);

  const std::string good = write_code(kTransportKey);
  EXPECT_EQ(Status(good), sw::kOk);
  EXPECT_EQ(Status(good), sw::kBadSecureMessage);
  EXPECT_EQ(Data("80FC 0200 04"), FromHex("0A0B0C0D"));
}

TEST_F(SimulatedChip, ACryptogramNeedsItsExactLengthAndPadding) {
  const std::string record = KeyRecordHex("4E", test::TestKey512().n);  // 75 bytes.
  for (const std::string& plain : {"4B" + record + "00000000", "4A" + record + "80000000",
                                   "4B" + record + "80000000 0000000000000000"}) {
    EXPECT_EQ(WriteEncrypted("2A01", FromHex(plain)), sw::kBadSecureMessage);
  }
  EXPECT_EQ(WriteEncrypted("2A01", FromHex("4B" + record + "80000000")), sw::kOk);
}

TEST_F(SimulatedChip, PrivateThingsNeedTheUserPin) {
  const test::RsaKey key = test::TestKey();
  ASSERT_EQ(WriteRecord("2A01", KeyRecordHex("4E", key.n)), sw::kOk);
  chip_.QueueKey({key.n, key.d});
  const auto expect_all = [&](uint16_t status) {
    EXPECT_EQ(Status("00A4 0000 02 A003"), sw::kOk);
    EXPECT_EQ(Status("00B0 0000 01"), status);
    EXPECT_EQ(Status("00D6 0000 01 01"), status);
    EXPECT_EQ(WriteRecord("2201", KeyRecordHex("44", key.d)), status);
    EXPECT_EQ(Status(PrivateOperation(Bytes(128, 1))), status);
    EXPECT_EQ(Status(kGenerateInKey1), sw::kOk);
    EXPECT_EQ(Status("0046 0000 02 0400"), status);
  };
  ASSERT_EQ(Verify(kSoPinId, kSoPin), sw::kOk);
  expect_all(sw::kSecurityNotSatisfied);
  ASSERT_EQ(Verify(kUserPinId, kUserPin), sw::kOk);
  expect_all(sw::kOk);
  EXPECT_EQ(chip_.Memory().public_keys.at(1).number, key.n) << "the queued key";
  EXPECT_EQ(Status("00A4 0000 02 FFFD"), sw::kOk);
  EXPECT_EQ(Status("00B0 0000 01"), sw::kSecurityNotSatisfied);
}

TEST_F(SimulatedChip, APinBlocksAndOnlyTheSecurityOfficerResetsIt) {
  EXPECT_EQ(Verify(kUserPinId, "wrong"), 0x63C2);
  EXPECT_EQ(Status("0024 0000 20" + PinHex(kUserPin) + PinHex("second")), sw::kOk);
  EXPECT_EQ(Verify(kUserPinId, "second"), sw::kOk);
  EXPECT_EQ(Verify(kUserPinId, kUserPin), 0x63C2);
  EXPECT_EQ(Status("0024 0000 20" + PinHex("wrong") + PinHex("third")), 0x63C1);
  EXPECT_EQ(Data("80FC 0400 01"), FromHex("31"));
  EXPECT_TRUE(chip_.IsVerified(kUserPinId));
  EXPECT_EQ(Verify(kUserPinId, "third"), 0x63C0);
  EXPECT_FALSE(chip_.IsVerified(kUserPinId));
  EXPECT_EQ(Verify(kUserPinId, "second"), sw::kPinBlocked);

  const std::string record = "33 00" + PinHex("fourth");
  EXPECT_EQ(WriteRecord("0B00", record), sw::kSecurityNotSatisfied);
  EXPECT_EQ(Verify(kSoPinId, kSoPin), sw::kOk);
  EXPECT_EQ(WriteRecord("0B01", record), sw::kSecurityNotSatisfied);
  EXPECT_EQ(WriteRecord("0B00", record), sw::kOk);
  EXPECT_EQ(Verify(kUserPinId, "fourth"), sw::kOk);
  EXPECT_EQ(WriteRecord("0B00", record), sw::kOk);
  EXPECT_FALSE(chip_.IsVerified(kUserPinId));
}

TEST_F(SimulatedChip, AnImportedKeyComputesAsLibcryptoDoes) {
  const test::RsaKey key = test::TestKey(1);
  const Bytes block(128, 0x5A);
  ASSERT_EQ(Verify(kUserPinId, kUserPin), sw::kOk);
  EXPECT_EQ(WriteRecord("2201", KeyRecordHex("4E", key.d)), sw::kWrongData);
  EXPECT_EQ(WriteRecord("2201", KeyRecordHex("44", key.d)), sw::kOk);
  EXPECT_EQ(Status(PrivateOperation(block)), sw::kRecordNotFound) << "there is no modulus yet";
  EXPECT_EQ(WriteRecord("2A01", KeyRecordHex("4E", key.n)), sw::kOk);

  EXPECT_EQ(Status(PrivateOperation(key.n)), sw::kWrongData);
  EXPECT_EQ(Status(PrivateOperation(Bytes(127, 1))), sw::kWrongLength);
  const std::string operation = PrivateOperation(block);
  EXPECT_EQ(Data(operation), test::ReferenceRawPrivate(key, block));
  EXPECT_EQ(Status(operation), sw::kConditionsNotSatisfied) << "the key must be chosen each time";
}

TEST_F(SimulatedChip, AGeneratedKeyIsARealOne) {
  ASSERT_EQ(Verify(kUserPinId, kUserPin), sw::kOk);
  for (const auto& [bits, status] :
       {std::pair{"0800", sw::kWrongData}, {"01F8", sw::kWrongData}, {"0200", sw::kOk}}) {
    EXPECT_EQ(Status(kGenerateInKey1), sw::kOk);
    EXPECT_EQ(Status(std::string("0046 0000 02") + bits), status);
  }
  const Bytes record = Data("80E6 2A01 00");
  ASSERT_TRUE(BytesToHex(record).starts_with("45030100014E820040"));
  const test::RsaKey key{.n = {record.rbegin(), record.rend() - 9}, .e = {1, 0, 1}};
  const Bytes block(64, 0x5A);
  EXPECT_EQ(test::ReferenceRawPublic(key, Data(PrivateOperation(block))), block);
}

TEST_F(SimulatedChip, FilesAreCreatedOnlyInOrderAndWithTheKnownControlBytes) {
  const auto create = [&](const std::string& p1p2, const std::string& data, ByteView key) {
    return Status(WithMac("84E0" + p1p2, data, key));
  };
  const std::string name_and_key = std::string(32, '1') + BytesToHex(kCreationKey);
  const std::string master = "3F00 04110050 C0C010" + name_and_key;
  const std::string private_area = "A003 0100 000000 3434 1010101010101010 0000";
  const std::string open_private_area = "A003 0100 000000 1010 1010101010101010 0000";
  const ChipMemory blank{.serial = chip_.Memory().serial, .customer_code = kEdition.customer_code};

  ASSERT_EQ(Verify(kUserPinId, kUserPin), sw::kOk);
  EXPECT_EQ(Status(WithMac("84EE 0000", "3F00", kTransportKey)), sw::kOk);
  EXPECT_TRUE(chip_.Memory() == blank);
  EXPECT_EQ(Status(WithMac("84EE 0000", "3F00", kTransportKey)), sw::kFileNotFound);

  EXPECT_EQ(create("0000", master, kTransportKey), sw::kOk);
  EXPECT_EQ(create("0200", private_area, kTransportKey), sw::kBadSecureMessage);
  EXPECT_EQ(create("0200", private_area, kCreationKey), sw::kConditionsNotSatisfied);
  EXPECT_EQ(create("0100", "5C3E 060109D5 C0C010" + name_and_key, kCreationKey), sw::kOk);
  EXPECT_EQ(create("0200", open_private_area, kCreationKey), sw::kWrongData);
  EXPECT_EQ(create("0200", private_area, kCreationKey), sw::kOk);
  EXPECT_EQ(create("0200", private_area, kCreationKey), sw::kAlreadyExists);
  EXPECT_EQ(Status("00B0 0000 01"), sw::kSecurityNotSatisfied);
}

TEST_F(SimulatedChip, AnImageHoldsAllOfTheMemory) {
  ASSERT_EQ(Verify(kUserPinId, kUserPin), sw::kOk);
  ASSERT_EQ(WriteRecord("2A02", KeyRecordHex("4E", test::TestKey512().n)), sw::kOk);
  ASSERT_EQ(WriteRecord("2202", KeyRecordHex("44", test::TestKey512().d)), sw::kOk);
  ASSERT_EQ(Verify(kSoPinId, "wrong"), 0x63C9);
  Bytes image = EncodeImage(chip_.Memory());
  EXPECT_TRUE(DecodeImage(image) == chip_.Memory());
  image.pop_back();
  EXPECT_FALSE(DecodeImage(image).has_value());
}

}  // namespace
}  // namespace qx::sim
