// Attributes, records, containers and certificates.
#include <gtest/gtest.h>

#include "support/hex.h"
#include "token/objects/certificate_object.h"
#include "token/objects/data_object.h"
#include "token/objects/digest_object.h"
#include "token/objects/fake_host.h"
#include "token/objects/rsa_key_object.h"
#include "token/objects/secret_key_object.h"

namespace qx::test {
namespace {

// A public data object with handle 3 and the label "ab".
constexpr std::string_view kDataRecord =
    "0300  00000000 04000000 00000000  03000000 02000000 6162  70010000 01000000 01";

// Each test gets a fresh FakeHost, so objects or a container placed in it by one test are gone in
// the next.
class Objects : public testing::Test {
 protected:
  // The area is passed beside the record because the bytes don't decide it: the same record can be
  // loaded as public or as private.
  static CK_RV Load(Obj_base& object, ByteView record, Area area = Area::kPublic) {
    return object.UpdateFromRecord(area, ParseObjectRecord(record));
  }

  // The wanted attribute goes into a plain Obj_base through AddAttributes, which takes types that
  // the object under test may lack. A failure to build the template is reported here, so it can't
  // pass for a mismatch.
  static bool Matches(const Obj_base& object, CK_ATTRIBUTE_TYPE type, ByteView value) {
    Obj_base holder;
    EXPECT_EQ(holder.AddAttributes(AttributeList().Add(type, value).View()), CKR_OK);
    return object.MatchesTemplate(holder);
  }

  FakeHost host;
};

TEST_F(Objects, EveryClassStartsWithItsOwnSetOfAttributes) {
  // FindAttribute gives null for a type that the class lacks, and the double negation turns each
  // answer into 0 or 1. An attribute counts even while its value is empty. The two vendor types
  // are asked for by name because they lie above the range that the loop scans.
  const auto count = [](const Obj_base& object) {
    size_t found = 0;
    for (CK_ATTRIBUTE_TYPE type = 0; type < 0x200; ++type) found += !!object.FindAttribute(type);
    return found + !!object.FindAttribute(CKA_VENDOR_CONTAINER_NAME) +
           !!object.FindAttribute(CKA_VENDOR_KEY_FILE_INDEX);
  };
  EXPECT_EQ(count(DataObject()), 8U);
  EXPECT_EQ(count(ContainerObject(host)), 5U);
  EXPECT_EQ(count(CertificateObject(host)), 13U);
  EXPECT_EQ(count(RsaPublicKeyObject(host)), 22U);
  EXPECT_EQ(count(RsaPrivateKeyObject(host)), 30U);
  EXPECT_EQ(count(*SecretKeyObject::Make(host, CKK_RC4)), 23U);
  // A key type without support gives a null object, so a caller has to test the result of Make
  // before using it.
  EXPECT_EQ(SecretKeyObject::Make(host, CKK_DES2), nullptr);
}

TEST_F(Objects, RecordHasTheStoredLayoutAndLoadsBack) {
  DataObject data;
  ASSERT_EQ(data.ApplyTemplate(AttributeList().Add(CKA_LABEL, AsBytes("ab")).View()), CKR_OK);
  EXPECT_FALSE(data.BuildRecord()) << "a session object has no record";
  ASSERT_EQ(data.ApplyTemplate(AttributeList().AddFlag(CKA_TOKEN, true).View()), CKR_OK);
  // 0xFFFF fits the two bytes of a stored handle but is refused all the same. The object stays
  // usable, and the next call gives it handle 3.
  EXPECT_EQ(data.SetHandle(0xFFFF), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(data.SetHandle(3), CKR_OK);
  // The record holds three of the eight attributes: class, label and the modifiable flag, each as
  // type, length and value in little-endian order. The empty ones are left out, and so are
  // CKA_TOKEN and CKA_PRIVATE, which loading restores from the area.
  EXPECT_EQ(Copy(data.BuildRecord().value_or(SecureBytes())), FromHex(kDataRecord));

  DataObject loaded;
  // The record was built by a public object. Loading it from the private area makes the new object
  // private, which shows that the flag comes from the area.
  ASSERT_EQ(Load(loaded, FromHex(kDataRecord), Area::kPrivate), CKR_OK);
  EXPECT_EQ(loaded.Handle(), 3U);
  EXPECT_EQ(AsText(loaded.Value(CKA_LABEL)), "ab");
  EXPECT_TRUE(loaded.IsToken() && loaded.IsPrivate() && loaded.IsTrue(CKA_PRIVATE));
}

TEST_F(Objects, RecordSizeLimitCountsWhatIsLeftOut) {
  // The handle, 13 entry headers, two numbers and four flags.
  constexpr size_t kRoom = 65535 - 2 - 13 * 8 - 2 * 4 - 4;
  // One object serves both lengths, as the second template replaces the name set by the first. It
  // needs no certificate value, because a given name is enough for ApplyTemplate.
  CertificateObject certificate(host);
  // CKA_TOKEN has to be set, or BuildRecord would return nothing at any length and the limit would
  // not be tested.
  const auto builds_with_name_of = [&](size_t length) {
    AttributeList entries;
    entries.AddFlag(CKA_TOKEN, true).Add(CKA_VENDOR_CONTAINER_NAME, Bytes(length, 'n'));
    EXPECT_EQ(certificate.ApplyTemplate(entries.View()), CKR_OK);
    return certificate.BuildRecord().has_value();
  };
  // The room is 65535 - 2 - 104 - 8 - 4 = 65417 bytes. A name of that length just fits and one of
  // 65418 does not, although the container name is never written to a certificate's record.
  EXPECT_TRUE(builds_with_name_of(kRoom));
  EXPECT_FALSE(builds_with_name_of(kRoom + 1));
}

// Apart from the first two, each case appends a fragment to a record that loads by itself, so the
// refusal is due to the fragment. In the wrapping case the length is 2^32 - 8: added to the 8
// bytes of the entry's header in 32 bits it gives 0, and a check of the sum would let it through.
TEST_F(Objects, DamagedRecordsAreRefused) {
  const std::string whole(kDataRecord);
  for (const std::string& damaged : {
           std::string("03"),
           "0000" + whole.substr(4),              // No handle.
           whole + "11",                          // Part of a type.
           whole + "11000000 0200",               // Part of a length.
           whole + "11000000 02000000 61",        // Part of a value.
           whole + "11000000 F8FFFFFF",           // A length that would wrap round.
           whole + "20010000 01000000 61",        // An attribute of another class.
           whole + "00000000 04000000 03000000",  // A second class.
       }) {
    // A new object for each record keeps an earlier refusal from influencing the next result.
    DataObject data;
    EXPECT_EQ(Load(data, FromHex(damaged)), CKR_TEMPLATE_INCONSISTENT) << damaged;
  }

  // Parsing alone does not reject a damaged tail: the entries before it can still be read, and it
  // is UpdateFromRecord that refuses the whole. The label yields no number because its value has
  // two bytes, not the four of a number.
  const Bytes cut = FromHex(whole + "11");
  EXPECT_EQ(ParseObjectRecord(cut).FindNumber(CKA_CLASS), CKO_DATA);
  EXPECT_EQ(ParseObjectRecord(cut).FindNumber(CKA_LABEL), std::nullopt);
}

TEST_F(Objects, RecordCannotTalkItsWayOutOfItsArea) {
  DataObject data;
  // Handle 0x8001, followed by CKA_TOKEN and CKA_PRIVATE, both stored as false. The load succeeds,
  // but the area outranks the two stored flags, so both read true afterwards.
  const Bytes record = FromHex("0180  01000000 01000000 00  02000000 01000000 00");
  ASSERT_EQ(Load(data, record, Area::kPrivate), CKR_OK);
  EXPECT_TRUE(data.IsToken() && data.IsPrivate());
}

TEST_F(Objects, RefreshDropsOldValuesButRefusesAnotherObject) {
  // Makes a session key in memory. Type and value settle whether two keys are the same object,
  // while the label is free to differ.
  const auto key = [&](CK_KEY_TYPE type, std::string_view value, std::string_view label) {
    auto made = SecretKeyObject::Make(host, type);
    AttributeList entries;
    entries.Add(CKA_VALUE, AsBytes(value)).Add(CKA_LABEL, AsBytes(label));
    EXPECT_EQ(made->ApplyTemplate(entries.View()), CKR_OK);
    return made;
  };
  const auto known = key(CKK_DES, "12345678", "label");
  // The first candidate differs only in its type and the second only in its value. Both are
  // refused before anything is taken over, so the old label is still there.
  EXPECT_FALSE(known->RefreshFrom(*key(CKK_RC4, "12345678", "")));
  EXPECT_FALSE(known->RefreshFrom(*key(CKK_DES, "87654321", "")));
  EXPECT_EQ(AsText(known->Value(CKA_LABEL)), "label");

  const auto moved = key(CKK_DES, "12345678", "");
  // The storage reference is no attribute, yet a refresh must carry it along, or the known object
  // would go on pointing to the old place of its record.
  moved->SetStorageRef(40);
  EXPECT_TRUE(known->RefreshFrom(*moved));
  // The newer object has an empty label, and that replaces the old one: a refresh takes over the
  // state as a whole and does not merely add to it.
  EXPECT_TRUE(known->Value(CKA_LABEL).empty());
  EXPECT_EQ(known->StorageRef(), 40);
}

TEST_F(Objects, TemplatesSetOnlyWhatTheClassHas) {
  DataObject data;
  // A null pointer with a length of 3 promises bytes that aren't there. It has to be refused
  // before anything reads through the pointer.
  const CK_ATTRIBUTE without_value = {CKA_LABEL, nullptr, 3};
  EXPECT_EQ(data.SetAttributes({&without_value, 1}), CKR_ARGUMENTS_BAD);
  // The class has no CKA_ID. The same mistake gets a different code from each entry point:
  // inconsistent from SetAttributes, incomplete from SetAttributeValue.
  EXPECT_EQ(data.SetAttributes(AttributeList().Add(CKA_ID, {}).View()), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(data.SetAttributeValue(CKA_ID, {}), CKR_TEMPLATE_INCOMPLETE);
  // These two flags can be set by ApplyTemplate when an object is made, but not changed
  // afterwards, since they decide where its record lives.
  EXPECT_EQ(data.SetAttributeValue(CKA_PRIVATE, BytesOf(true)), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(data.SetAttributeValue(CKA_TOKEN, BytesOf(true)), CKR_ATTRIBUTE_READ_ONLY);

  // The attribute is judged before its value.
  for (const auto& [type, result] : {std::pair(CKA_PRIVATE, CKR_ATTRIBUTE_READ_ONLY),
                                     {CKA_ID, CKR_TEMPLATE_INCOMPLETE},
                                     {CKA_LABEL, CKR_ARGUMENTS_BAD}}) {
    // Every case has the same bad value, so only the type can make the results differ. CKA_LABEL
    // is the one that passes the check of the type and fails on the value.
    const CK_ATTRIBUTE value_missing = {type, nullptr, 3};
    EXPECT_EQ(data.SetAttributeValues({&value_missing, 1}), result) << type;
  }
}

TEST_F(Objects, ReadingStopsAtTheFirstShortBuffer) {
  const DataObject data;
  std::array<uint8_t, 4> buffer = {9, 9, 9, 9};
  // The three entries are an attribute that the class lacks, a four-byte number with room for
  // three bytes, and an entry that must not be reached.
  std::array<CK_ATTRIBUTE, 3> entries = {
      {{CKA_ID, nullptr, 0}, {CKA_CLASS, buffer.data(), 3}, {CKA_TOKEN, nullptr, 77}}};
  EXPECT_EQ(data.GetAttributeValues(entries), CKR_BUFFER_TOO_SMALL);
  // An unknown attribute only marks its own entry and reading goes on. The short buffer ends it:
  // its entry gets the needed length of 4, no byte is copied, and the 77 of the third entry stays
  // as it was.
  EXPECT_EQ(entries[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(entries[1].ulValueLen, 4U);
  EXPECT_EQ(entries[2].ulValueLen, 77U);
  EXPECT_EQ(buffer[0], 9);
}

// A stored DER integer such as 02 02 01 02 is tag, length and the content 01 02, and a search may
// give either form. The length may also have the long form, as in 02 81 02. Where the length
// claims three bytes and two follow, nothing is unwrapped. It works one way only: a stored bare
// number does not match a wanted encoded one.
TEST_F(Objects, SerialNumberMatchesWholeOrAsItsBareContent) {
  struct Case {
    const char* stored;
    const char* wanted;
    bool matches;
  };
  for (const auto& [stored, wanted, matches] :
       {Case{"02020102", "02020102", true}, Case{"02020102", "0102", true},
        Case{"0281020102", "0102", true}, Case{"0102", "0102", true}, Case{"0102", "", false},
        Case{"02030102", "0102", false}, Case{"0102", "02020102", false}}) {
    CertificateObject certificate(host);
    ASSERT_EQ(certificate.SetAttributeValue(CKA_SERIAL_NUMBER, FromHex(stored)), CKR_OK);
    EXPECT_EQ(Matches(certificate, CKA_SERIAL_NUMBER, FromHex(wanted)), matches) << stored;
  }
  // Only the serial number is unwrapped. The same bytes in CKA_ID have to match as a whole.
  CertificateObject certificate(host);
  ASSERT_EQ(certificate.SetAttributeValue(CKA_ID, FromHex("02020102")), CKR_OK);
  EXPECT_FALSE(Matches(certificate, CKA_ID, FromHex("0102")));
}

TEST_F(Objects, ContainerKeepsSixHandlesAndSurvivesAMalformedValue) {
  using enum KeyUsageCode;
  ContainerObject container(host);
  // The 24 bytes are six handles of four bytes each, and zero marks a free place.
  ASSERT_EQ(container.SetAttributeValue(CKA_VALUE, Bytes(24)), CKR_OK);
  EXPECT_FALSE(container.HasMembers());
  ASSERT_EQ(container.SetMemberHandle(kSignaturePrivateKey, 0x8001), CKR_OK);
  // The signature private key has the fifth place, bytes 16 to 19, where 0x8001 is stored as 01 80
  // 00 00.
  EXPECT_EQ(Copy(container.Value(CKA_VALUE)),
            FromHex("00000000 00000000 00000000 00000000 01800000 00000000"));
  EXPECT_EQ(container.IndexOfHandle(0x8001), kSignaturePrivateKey);
  // Free places hold the same zero as CK_INVALID_HANDLE, so a plain search would wrongly report
  // the first of them as a member.
  EXPECT_EQ(container.IndexOfHandle(CK_INVALID_HANDLE), std::nullopt);

  // With 23 bytes there are no six whole handles. The nonzero filling shows that the malformed
  // value isn't read as members, and writing a handle into it is refused.
  ASSERT_EQ(container.SetAttributeValue(CKA_VALUE, Bytes(23, 1)), CKR_OK);
  EXPECT_FALSE(container.HasMembers());
  EXPECT_EQ(container.SetMemberHandle(kExchangePublicKey, 1), CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(Objects, CertificateAndKeyGetOneNameAndThePlaceOfThePair) {
  const RsaKey numbers = TestKey();
  CertificateObject certificate(host);
  AttributeList entries;
  // A name that consists of the terminating zero alone counts as none, so the certificate computes
  // its own.
  entries.Add(CKA_VALUE, MakeCertificate(numbers)).Add(CKA_VENDOR_CONTAINER_NAME, Bytes{0});
  ASSERT_EQ(certificate.ApplyTemplate(entries.View()), CKR_OK);
  // The name is the SHA-1 of the modulus as 40 hex digits and a zero. Certificate and key each
  // derive it from the modulus they share, so they agree without knowing of each other.
  const std::string name = BytesToHex(ReferenceDigest(Hash::kSha1, numbers.n)) + '\0';
  EXPECT_EQ(AsText(certificate.Value(CKA_VENDOR_CONTAINER_NAME)), name);
  EXPECT_EQ(certificate.FindContainerIndex(), std::nullopt);

  const auto key = std::make_shared<RsaPublicKeyObject>(host);
  ASSERT_EQ(key->ApplyTemplate(AttributeList().Add(CKA_MODULUS, numbers.n).View()), CKR_OK);
  EXPECT_EQ(AsText(key->Value(CKA_VENDOR_CONTAINER_NAME)), name);
  // Only now can the certificate find its key through the host. CKA_ENCRYPT then chooses the place
  // in the container: true, as the key starts out, means exchange, false means signature, and an
  // empty value gives no place.
  host.objects[1] = key;
  EXPECT_EQ(certificate.FindContainerIndex(), KeyUsageCode::kExchangeCertificate);
  ASSERT_EQ(key->SetAttributeValue(CKA_ENCRYPT, BytesOf(false)), CKR_OK);
  EXPECT_EQ(certificate.FindContainerIndex(), KeyUsageCode::kSignatureCertificate);
  ASSERT_EQ(key->SetAttributeValue(CKA_ENCRYPT, {}), CKR_OK);
  EXPECT_EQ(certificate.FindContainerIndex(), std::nullopt);
}

TEST_F(Objects, CertificateMustDecodeUnlessItIsGivenAName) {
  // The list grows from call to call: first it is empty, then it has a value that can't be
  // decoded, and last the same value together with a name.
  AttributeList entries;
  EXPECT_EQ(CertificateObject(host).ApplyTemplate(entries.View()), CKR_TEMPLATE_INCOMPLETE);
  entries.Add(CKA_VALUE, AsBytes("no certificate"));
  EXPECT_EQ(CertificateObject(host).ApplyTemplate(entries.View()), CKR_TEMPLATE_INCONSISTENT);
  entries.Add(CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul("x"));
  EXPECT_EQ(CertificateObject(host).ApplyTemplate(entries.View()), CKR_OK);
}

TEST_F(Objects, LoadedCertificateTakesTheNameOfItsContainer) {
  host.container = std::make_shared<ContainerObject>(host);
  AttributeList entries;
  entries.Add(CKA_VALUE, Bytes(24)).Add(CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul("mail"));
  ASSERT_EQ(host.container->ApplyTemplate(entries.View()), CKR_OK);
  // The handle has to follow the template, whose 24 zero bytes would otherwise overwrite it.
  ASSERT_EQ(host.container->SetMemberHandle(KeyUsageCode::kExchangeCertificate, 7), CKR_OK);

  CertificateObject certificate(host);
  // The record is nothing but handle 7. The name can therefore come only from the container that
  // lists this handle.
  ASSERT_EQ(Load(certificate, FromHex("0700")), CKR_OK);
  EXPECT_EQ(TextUpToNul(certificate.Value(CKA_VENDOR_CONTAINER_NAME)), "mail");
  // The borrowed name is not written back. The record has the class, the certificate type and the
  // modifiable flag.
  EXPECT_EQ(
      Copy(certificate.BuildRecord().value_or(SecureBytes())),
      FromHex("0700 00000000 04000000 01000000  80000000 04000000 00000000  70010000 01000000 01"));
}

TEST_F(Objects, ShortSecretKeyIsRefusedOrFilledWithZeros) {
  // Encrypts one block of eight zero bytes. An empty result means that LoadKey gave no cipher, so
  // a refused key can be told from a working one by comparing blocks.
  const auto encrypt = [&](CK_KEY_TYPE type, ByteView value, bool allow_short) {
    const auto key = SecretKeyObject::Make(host, type);
    EXPECT_EQ(key->SetAttributeValue(CKA_VALUE, value), CKR_OK);
    if (allow_short) key->AllowShortValue();
    const std::unique_ptr<Cipher> cipher = key->LoadKey(CipherDirection::kEncrypt);
    Bytes block(cipher ? 8 : 0);
    EXPECT_TRUE(!cipher || cipher->Transform(block, block, {}) == CKR_OK);
    return block;
  };
  // The full value has 8 + 8 + 5 + 3 = 24 bytes. Its first 21 lack just the three zeros, so
  // filling them up must give the same key.
  const Bytes value = FromHex("0123456789ABCDEF 23456789ABCDEF01 456789ABCD 000000");
  const ByteView short_value = ByteView(value).first(21);
  EXPECT_EQ(encrypt(CKK_DES3, short_value, false), Bytes());
  EXPECT_EQ(encrypt(CKK_DES3, short_value, true), encrypt(CKK_DES3, value, false));
  // Without this check the comparison above would also hold if both keys had been refused.
  EXPECT_NE(encrypt(CKK_DES3, short_value, true), Bytes());
  // Permission for short values does not extend to an RC4 key without any bytes.
  EXPECT_EQ(encrypt(CKK_RC4, {}, true), Bytes());
}

TEST(Digests, AnOutputWithoutRoomLeavesTheDigestOpen) {
  for (const auto& [mechanism, hex] : {std::pair(CKM_MD2, "DA853B0D3F88D99B30283A69E6DED6BB"),
                                       {CKM_MD5, "900150983CD24FB0D6963F7D28E17F72"},
                                       {CKM_SHA_1, "A9993E364706816ABA3E25717850C26C9CD0D89D"}}) {
    SCOPED_TRACE(hex);
    const Bytes expected = FromHex(hex);
    const std::unique_ptr<DigestObject> digest = DigestObject::Make(mechanism);
    ASSERT_EQ(digest->DigestSize(), expected.size());

    // One byte too few. The 0xEE filling shows that a refused Final writes nothing, not even a
    // part of the digest.
    Bytes value(expected.size() - 1, 0xEE);
    digest->Update(AsBytes("a"));
    digest->Final({});
    digest->Final(value);
    EXPECT_EQ(value, Bytes(expected.size() - 1, 0xEE));
    // The digest goes on from "a", so the result has to be that of "abc". Had either Final closed
    // it, the value would be another.
    digest->Update(AsBytes("bc"));
    value.resize(expected.size());
    digest->Final(value);
    EXPECT_EQ(value, expected);

    // After a completed Final, Init starts the same object afresh, with nothing left of the
    // earlier input.
    digest->Init();
    digest->Update(AsBytes("abc"));
    digest->Final(value);
    EXPECT_EQ(value, expected);
  }
}

}  // namespace
}  // namespace qx::test
