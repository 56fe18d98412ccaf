/*
 * Runs RSA key objects against a fake card whose key files are plain RsaKey structures that a test
 * can fill and inspect. Import takes the path of a token key, whose numbers are checked or
 * repaired and then written to the key file that the host assigns. SignOnHost takes the path of a
 * session key, which stays in memory and signs there. The expected signatures and raw public
 * operations come from separate reference functions. The remaining tests cover public keys, their
 * records and the generation of pairs.
 */
#include "token/objects/rsa_key_object.h"

#include <gtest/gtest.h>

#include "support/hex.h"
#include "token/objects/fake_host.h"

namespace qx::test {
namespace {

class RsaKeys : public testing::Test {
 protected:
  // CKA_TOKEN alone decides between the card and memory. A number that is empty in the key still
  // goes in as an empty attribute.
  static AttributeList PrivateTemplate(const RsaKey& key, bool on_token) {
    AttributeList entries;
    entries.AddFlag(CKA_TOKEN, on_token).Add(CKA_MODULUS, key.n).Add(CKA_PUBLIC_EXPONENT, key.e);
    entries.Add(CKA_PRIVATE_EXPONENT, key.d).Add(CKA_PRIME_1, key.p).Add(CKA_PRIME_2, key.q);
    entries.Add(CKA_EXPONENT_1, key.dmp1).Add(CKA_EXPONENT_2, key.dmq1);
    entries.Add(CKA_COEFFICIENT, key.iqmp);
    return entries;
  }

  CK_RV Import(const RsaKey& numbers) {
    RsaPrivateKeyObject key(host);
    const CK_RV rv = key.ApplyTemplate(PrivateTemplate(numbers, true).View());
    // The six private numbers have consecutive types, so the loop covers them all. It also runs
    // when the import failed, so a refused key must not keep them either.
    for (CK_ATTRIBUTE_TYPE type = CKA_PRIVATE_EXPONENT; type <= CKA_COEFFICIENT; ++type) {
      EXPECT_TRUE(key.Value(type).empty()) << "a private number has stayed behind: " << type;
    }
    return rv;
  }

  Bytes SignOnHost(const RsaKey& numbers) {
    RsaPrivateKeyObject key(host);
    EXPECT_EQ(key.ApplyTemplate(PrivateTemplate(numbers, false).View()), CKR_OK);
    // A refusal to sign becomes an empty result, which callers compare with Bytes().
    return Copy(key.SignPkcs1(data).value_or(SecureBytes()));
  }

  FakeHost host;
  const ByteView data = AsBytes("data");
};

TEST_F(RsaKeys, PrivateKeyFillsBothHalvesOfAFreshKeyFile) {
  const RsaKey numbers = TestKeyWithShortExponent();
  // The file already holds another pair. Since it is assigned as fresh, both halves must be
  // overwritten.
  host.card->key_files[2] = TestKey(1);
  ASSERT_EQ(Import(numbers), CKR_OK);

  Bytes padded = numbers.d;
  // This private exponent is one byte shorter than the modulus, and the card expects it padded in
  // front to full length.
  padded.insert(padded.begin(), 0);
  EXPECT_EQ(host.card->key_files[2].d, padded);
  EXPECT_EQ(host.card->key_files[2].n, numbers.n);
}

TEST_F(RsaKeys, PrivateKeyThatJoinsItsPublicHalfLeavesThatAlone) {
  // A file that is not fresh already has its public half, so only the private exponent may be
  // written. The modulus stays empty in the fake, which shows that nobody touched it.
  host.next_key_file = {.index = 4, .fresh = false};
  ASSERT_EQ(Import(TestKey512()), CKR_OK);
  EXPECT_EQ(host.card->key_files[4].d, TestKey512().d);
  EXPECT_EQ(host.card->key_files[4].n, Bytes());
}

TEST_F(RsaKeys, WrongPrivateExponentIsComputedAnew) {
  RsaKey numbers = TestKey512();
  numbers.d = {1, 2, 3};
  ASSERT_EQ(Import(numbers), CKR_OK);
  const RsaKey& written = host.card->key_files[2];
  Bytes block(64, 0x5A);
  // A leading zero keeps the block below the 64-byte modulus, as the raw operation needs to be
  // reversible.
  block.front() = 0;
  // Applying the written exponent and then the public one must give back the block. The exponent
  // isn't compared with the original, because more than one value works for the same pair.
  EXPECT_EQ(
      ReferenceRawPublic(numbers, ReferenceRawPublic({.n = written.n, .e = written.d}, block)),
      block);
}

TEST_F(RsaKeys, NumbersThatAreNoKeyPairNeverReachTheCard) {
  // Each field is spoiled in turn, with a 7 and with nothing, while the other numbers stay right.
  for (const auto field : {&RsaKey::n, &RsaKey::e, &RsaKey::p, &RsaKey::dmp1}) {
    for (const Bytes& value : {Bytes{7}, Bytes{}}) {
      if (field == &RsaKey::dmp1 && value.empty()) continue;  // The card does without.
      RsaKey numbers = TestKey512();
      numbers.*field = value;
      EXPECT_EQ(Import(numbers), CKR_TEMPLATE_INCONSISTENT);
    }
  }
  EXPECT_TRUE(host.card->key_files.empty());
}

TEST_F(RsaKeys, RecordNamesTheTrueKeyFileAndNoNumbers) {
  const RsaKey numbers = TestKey512();
  RsaPublicKeyObject key(host);
  AttributeList entries;
  entries.AddFlag(CKA_TOKEN, true).Add(CKA_MODULUS, numbers.n).Add(CKA_PUBLIC_EXPONENT, numbers.e);
  // The caller claims key file 0, but the host assigns file 2, and the record must name the
  // latter.
  entries.Add(CKA_VENDOR_KEY_FILE_INDEX, Bytes{0});
  ASSERT_EQ(key.ApplyTemplate(entries.View()), CKR_OK);
  ASSERT_EQ(key.SetHandle(5), CKR_OK);

  const SecureBytes bytes = key.BuildRecord().value_or(SecureBytes());
  const ObjectRecord record = ParseObjectRecord(bytes);
  EXPECT_TRUE(BytesToHex(bytes).ends_with("544C48800100000002"));
  for (const uint32_t type : {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_TRUSTED,
                              CKA_VENDOR_CONTAINER_NAME}) {
    EXPECT_FALSE(record.FindRecordAttribute(type)) << type;
  }

  // The record has no modulus, so loading reads it from the key file and derives the 512 bits from
  // it.
  RsaPublicKeyObject loaded(host);
  ASSERT_EQ(loaded.UpdateFromRecord(Area::kPublic, record), CKR_OK);
  EXPECT_EQ(Copy(loaded.Value(CKA_MODULUS)), numbers.n);
  EXPECT_EQ(loaded.Number(CKA_MODULUS_BITS), 512U);

  // Another pair now sits in the same file. The record is unchanged, but the modulus read through
  // it differs, so the loaded key must not take the successor for itself.
  host.card->key_files[2] = TestKey();
  RsaPublicKeyObject successor(host);
  ASSERT_EQ(successor.UpdateFromRecord(Area::kPublic, record), CKR_OK);
  EXPECT_FALSE(loaded.RefreshFrom(successor));
}

TEST_F(RsaKeys, CardErrorsPassThrough) {
  host.card->answer = CKR_DEVICE_ERROR;
  EXPECT_EQ(Import(TestKey512()), CKR_DEVICE_ERROR);
  const Bytes record = FromHex("0180 544C4880 01000000 02");
  EXPECT_EQ(RsaPrivateKeyObject(host).UpdateFromRecord(Area::kPrivate, ParseObjectRecord(record)),
            CKR_DEVICE_ERROR);
}

TEST_F(RsaKeys, SessionKeySignsRightOrNotAtAll) {
  const RsaKey whole = TestKey512();
  const Bytes expected = ReferenceSign(whole, Hash::kNone, data);
  // Without the private exponent the primes still suffice to sign. Without the public exponent, or
  // with only the public numbers, there must be no signature at all.
  RsaKey without_d = whole;
  without_d.d.clear();
  RsaKey without_e = whole;
  without_e.e.clear();

  EXPECT_EQ(SignOnHost({.n = whole.n, .e = whole.e, .d = whole.d}), expected);
  EXPECT_EQ(SignOnHost(without_d), expected);
  EXPECT_EQ(SignOnHost(without_e), Bytes());
  EXPECT_EQ(SignOnHost({.n = whole.n, .e = whole.e}), Bytes());
}

TEST_F(RsaKeys, ChangedNumbersCountFromTheNextOperation) {
  RsaPublicKeyObject key(host);
  ASSERT_EQ(key.SetAttributeValue(CKA_PUBLIC_EXPONENT, TestKey().e), CKR_OK);
  // The first verification puts the key to use. If it kept working with those numbers, the second
  // signature, made with another modulus, would fail.
  for (const RsaKey& numbers : {TestKey(0), TestKey(1)}) {
    ASSERT_EQ(key.SetAttributeValue(CKA_MODULUS, numbers.n), CKR_OK);
    EXPECT_EQ(key.VerifyPkcs1(ReferenceSign(numbers, Hash::kNone, data), data), CKR_OK);
  }
}

TEST_F(RsaKeys, GenerationMakesAPairOrRefusesAtOnce) {
  // The exponent is 65537 with a zero in front, which must do no harm. 512 bits make a modulus of
  // 64 bytes.
  RsaComponents made = RsaComponents::Generate(512, Bytes{0, 1, 0, 1}).value_or(RsaComponents());
  EXPECT_EQ(made.modulus.size(), 64U);
  EXPECT_TRUE(made.CheckOrRepair());

  // Refused are no exponent, 1, an even one, and 2^32 + 1, which needs more than four bytes.
  for (const Bytes& exponent : {Bytes{}, Bytes{1}, Bytes{4}, Bytes{1, 0, 0, 0, 1}}) {
    EXPECT_FALSE(RsaComponents::Generate(512, exponent));
  }
  for (const uint32_t bits : {0U, 100'000U, 0xFFFFFFFFU}) {
    EXPECT_FALSE(RsaComponents::Generate(bits, Bytes{3}));
  }
}

}  // namespace
}  // namespace qx::test
