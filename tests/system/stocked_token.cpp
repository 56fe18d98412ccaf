/*
 * Fills a token with notes, keys and a certificate through PKCS #11 and CryptoAPI, then compares
 * states of it. The wipe check works below those interfaces: it takes two memory images of the
 * chip, compares their private area byte by byte, and runs a chip from each to see whether an old
 * key still computes. The remaining helpers go through the client and compare what it reads and
 * signs.
 */
#include "system/stocked_token.h"

#include "simulator/chip/chip.h"
#include "simulator/chip/factory.h"
#include "support/hex.h"
#include "support/reference_crypto.h"

namespace qx::test {
namespace {

// Enough of a long value to tell it from another, in a message that can still be read.
std::string Abridged(ByteView value) {
  constexpr size_t kShown = 24;
  // Up to 24 bytes appear in full; a value of 256 bytes becomes "256#" and 32 hex digits.
  if (value.size() <= kShown) return BytesToHex(value);
  return std::to_string(value.size()) + '#' + BytesToHex(ReferenceDigest(Hash::kMd5, value));
}

// The length takes one byte, so the data may have at most 255.
std::string WithLength(ByteView data) {
  return BytesToHex(Bytes{static_cast<uint8_t>(data.size())}) + BytesToHex(data);
}

// The data of the answer, unless the chip refuses the command.
std::optional<Bytes> Send(sim::Chip& chip, const std::string& command) {
  Bytes answer = chip.Execute(FromHex(command));
  // An answer ends in two status bytes, 9000 for success. Success without data gives an empty
  // value, which still counts as true for the callers.
  if (answer.size() < 2 || !SameBytes(ByteView(answer).last(2), FromHex("9000"))) return {};
  answer.resize(answer.size() - 2);
  return answer;
}

bool LogIn(sim::Chip& chip, std::string_view pin) {
  return Send(chip, "00A4 0400 10 A000000003869807 0300000000000000") &&
         Send(chip, "0020 0000" + WithLength(sim::PinValue(pin)));
}

std::optional<Bytes> ComputeWithKeyFile(sim::Chip& chip, uint8_t key_file, ByteView block) {
  // The second command names no key and relies on this one having selected it. File 3 gives the
  // reference 83 02 03 22.
  const std::string use_key = "0022 41B8 07 800180 8302" + BytesToHex(Bytes{key_file}) + "22";
  if (!Send(chip, use_key)) return {};
  return Send(chip, "002A 8680" + WithLength(block));
}

}  // namespace

void StockToken(const Pkcs11Client& client, const Stock& stock) {
  // These two leave gaps, so that later records land between others as well as behind them.
  const Attrs filler = DataTemplate("filler", std::string(kNoteLength / 2, 'f'));
  const Handles fillers = {client.Create(filler),
                           client.Create(filler + Attrs{{CKA_PRIVATE, true}})};

  const ContextHandle context = Acquire(stock.container, CRYPT_NEWKEYSET | CRYPT_SILENT);
  const RsaKey key = TestKey(stock.container_key);
  EXPECT_EQ(SetKeyParam(Import(context, PrivateKeyBlob(key)), KP_CERTIFICATE, MakeCertificate(key)),
            kOk);

  client.Create(DataTemplate(kPublicNote, std::string(kNoteLength, 'p')));
  client.Create(DataTemplate(kPrivateNote, std::string(kNoteLength, 's')) +
                Attrs{{CKA_PRIVATE, true}});
  client.ImportKeyPair(TestKey(stock.pair_key), {{CKA_LABEL, kPairLabel}});
  // Only now, with the notes and keys already written, does removing the fillers open gaps before
  // them.
  for (const CK_OBJECT_HANDLE object : fillers) EXPECT_EQ(client.Destroy(object), CKR_OK);
}

void StockFullToken(const Pkcs11Client& client) {
  const Stock stock;
  StockToken(client, stock);
  for (size_t key = 0; key < sim::kMaxKeyFiles; ++key) {
    if (key != stock.container_key && key != stock.pair_key) client.ImportKeyPair(TestKey(key));
  }
  for (const bool is_private : {false, true}) {
    CK_RV rv = CKR_OK;
    // Halving uses up the remainder: from 100 bytes it would go on with 50, 25, 12, 6, 3 and 1.
    // The refusal checked below is that of the last, one-byte attempt.
    for (size_t length = kNoteLength; length > 0; length /= 2) {
      const Attrs filler =
          DataTemplate("filler", std::string(length, 'f')) + Attrs{{CKA_PRIVATE, is_private}};
      while ((rv = client.TryCreate(filler)) == CKR_OK) {
      }
    }
    EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
  }
}

void ExpectNothingPrivateLeft(const sim::ChipMemory& before, const sim::ChipMemory& after) {
  const Bytes& old_area = before.files.at(sim::kPrivateEf);
  const Bytes& new_area = after.files.at(sim::kPrivateEf);
  ASSERT_EQ(new_area.size(), old_area.size());
  size_t held = 0;
  size_t kept = 0;
  for (size_t at = 0; at < old_area.size(); ++at) {
    // Zeros in the old area don't count, as a cleared area would match them. Old 41 00 7F against
    // new 00 00 7F gives two held and one kept.
    held += old_area[at] != 0 ? 1 : 0;
    kept += old_area[at] != 0 && new_area[at] == old_area[at] ? 1 : 0;
  }
  EXPECT_GT(held, kNoteLength);
  EXPECT_EQ(kept, 0U) << "of " << held << " bytes of private records";

  sim::Chip old_chip(before);
  sim::Chip new_chip(after);
  ASSERT_TRUE(LogIn(old_chip, sim::kUserPin));
  ASSERT_TRUE(LogIn(new_chip, kDefaultUserPin));
  size_t keys = 0;
  for (const auto& [key_file, old_key] : before.private_keys) {
    if (old_key.number.empty()) continue;
    ++keys;
    // Every new file is compared, so a key that moved to another file is found too.
    for (const auto& [other_file, new_key] : after.private_keys) {
      EXPECT_FALSE(new_key.number == old_key.number)
          << "key file " << int{other_file} << " has the exponent of " << int{key_file};
    }
    Bytes block(before.public_keys.at(key_file).number.size(), 0x5A);
    // The leading zero keeps the block below the modulus, which has the same length.
    block.front() = 0;
    const std::optional<Bytes> old_result = ComputeWithKeyFile(old_chip, key_file, block);
    ASSERT_TRUE(old_result) << "key file " << int{key_file};
    // A refusal by the new chip also differs from the old result, which is known to hold a value
    // here.
    EXPECT_FALSE(ComputeWithKeyFile(new_chip, key_file, block) == old_result)
        << "key file " << int{key_file} << " computes as before";
  }
  EXPECT_GE(keys, 2U);
}

CK_OBJECT_HANDLE FindPrivateKeyOfPair(const Pkcs11Client& client) {
  return client.FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_LABEL, kPairLabel}});
}

Contents ReadContents(const Pkcs11Client& client) {
  Contents contents;
  for (const CK_OBJECT_HANDLE object : client.Find()) {
    for (const CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_MODULUS}) {
      Bytes value;
      const CK_RV rv = client.TryGet(object, type, &value);
      // A dash stands for an attribute that can't be read, so gaining or losing one changes the
      // text.
      contents[object] += (rv == CKR_OK ? Abridged(value) : "-") + ' ';
    }
  }
  return contents;
}

void ExpectAllKeysSign(const Pkcs11Client& client) {
  for (const CK_OBJECT_HANDLE key : client.Find({{CKA_CLASS, CKO_PRIVATE_KEY}})) {
    EXPECT_TRUE(client.SignsAs(key, client.PublicNumbers(key))) << "key " << key;
  }
}

}  // namespace qx::test
