// The key pairs and certificates of a container: putting them there, and replacing them safely.
#include <openssl/pkcs12.h>

#include "support/csp_test.h"
#include "support/hex.h"
#include "support/reference_crypto.h"

namespace qx::test {
namespace {

using testing::SizeIs;
using UserKeys = CspKeysTest;

const Attrs kPrivateKeys = {{CKA_CLASS, CKO_PRIVATE_KEY}};
const Attrs kPublicKeys = {{CKA_CLASS, CKO_PUBLIC_KEY}};
const Attrs kCertificates = {{CKA_CLASS, CKO_CERTIFICATE}};

// The first i2d result feeds PKCS12_create, where the certificate cipher of -1 leaves the
// certificate unencrypted and the last count of -1 leaves out the MAC. PKCS12_set_mac then adds a
// MAC with SHA-1 and one iteration, so the file has a MAC of known kind whatever the library's
// default digest is.
Bytes MakePfx(const RsaKey& key, const char* password) {
  const Bytes der = MakeCertificate(key);
  const BYTE* start = der.data();
  const OpenSslPtr<X509, X509_free> certificate(
      d2i_X509(nullptr, &start, static_cast<long>(der.size())));
  const OpenSslPtr<PKCS12, PKCS12_free> pfx(
      PKCS12_create(password, nullptr, ToEvpKey(key).get(), certificate.get(), nullptr,
                    NID_pbe_WithSHA1And3_Key_TripleDES_CBC, -1, 1, -1, 0));
  EXPECT_EQ(PKCS12_set_mac(pfx.get(), password, -1, nullptr, 0, 1, EVP_sha1()), 1);
  // Called with a null pointer, i2d_PKCS12 only returns the length. The second call writes there
  // and moves the pointer it is given, hence the separate variable.
  Bytes file(i2d_PKCS12(pfx.get(), nullptr));
  BYTE* next = file.data();
  i2d_PKCS12(pfx.get(), &next);
  return file;
}

// The queued key is the one that the token hands out for the next generation, so the signature
// pair is known to become TestKey(2).
TEST_F(UserKeys, NewPairReplacesOnlyThePairOfItsKind) {
  token.QueueKey(TestKey(2).n, TestKey(2).d);
  GenKey(context, AT_SIGNATURE);
  EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, exchange_pair));
  Import(context, PrivateKeyBlob(TestKeyWithShortExponent()));
  // The same key again shares its key file with the objects that it replaces.
  Import(context, PrivateKeyBlob(TestKeyWithShortExponent()));

  Replug();
  Login();
  EXPECT_TRUE(ContainerSignsAs(context, AT_SIGNATURE, TestKey(2)));
  EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, TestKeyWithShortExponent()));
  // Five pairs have been in the container by now: the two of the fixture, one generated, and the
  // same one imported twice. One of each kind is left, with no orphaned half.
  EXPECT_THAT(Find(kPublicKeys), SizeIs(2));
  EXPECT_THAT(Find(kPrivateKeys), SizeIs(2));
  // The ID of the signature key ends in 2, the value of AT_SIGNATURE, and is stored with its
  // terminating NUL.
  const auto signing = FindOne(kPrivateKeys + Attrs{{CKA_ID, AsBytesWithNul("keys2")}});
  EXPECT_TRUE(SignsAs(signing, TestKey(2)));
}

TEST_F(UserKeys, ContextThatNamedNoContainerReplacesNoKey) {
  const ContextHandle nameless = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  KeyHandle key;
  // Both ways of making a key must be refused before they touch anything, as the two checks after
  // them show with the pairs of the named container.
  EXPECT_EQ(ErrorOf(CryptGenKey(nameless, AT_SIGNATURE, 0, key.Out())), NTE_PERM);
  EXPECT_EQ(TryImport(nameless, PrivateKeyBlob(TestKey(2))), NTE_PERM);
  EXPECT_TRUE(ContainerSignsAs(context, AT_SIGNATURE, signature_pair));
  EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, exchange_pair));
}

TEST_F(UserKeys, OldPairStaysWhenTheNewOneCannotBeStored) {
  // With two key files, one is free beside the exchange pair. A replacement needs that free file,
  // because the old pair is given up only after the new one is stored.
  Replug(sim::FormattedChip({.key_files = 2}));
  context = NewContainer(kContainer);
  Import(context, PrivateKeyBlob(exchange_pair));
  token.Inject({.ins = sim::Ins::kUpdateBinary, .file = sim::kPublicEf},
               sim::Refuse(sim::sw::kMemoryFailure));
  EXPECT_EQ(TryImport(context, PrivateKeyBlob(TestKey(2))), NTE_FAIL);
  EXPECT_EQ(ContainerNameOf(context), kContainer);
  EXPECT_EQ(TryImport(context, PrivateKeyBlob(TestKey2048())), NTE_FAIL);

  // This pair takes the second key file, so the failed imports before it must have released
  // whatever they had claimed.
  Import(context, PrivateKeyBlob(signature_pair, CALG_RSA_SIGN));
  // Both files are in use now. The generation fails rather than sacrificing the old exchange pair
  // to make room.
  EXPECT_EQ(ErrorOf(CryptGenKey(context, AT_KEYEXCHANGE, 0, KeyHandle().Out())), SCARD_E_NO_MEMORY);
  Replug();
  Login();
  EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, exchange_pair));
  // The container object and two pairs of two keys each make five. A leftover of a failed import
  // would raise the count.
  EXPECT_THAT(Find(), SizeIs(5));
}

TEST_F(UserKeys, PrivateKeyThatCouldNotBeReadAtFirstIsNotLeftBehindByItsSuccessor) {
  // Each round lets one more read of the private file fail during the login, so the fault hits a
  // different point of loading the objects.
  for (size_t failures = 1; failures <= 4; ++failures) {
    SCOPED_TRACE(failures);
    Replug();
    context = Acquire(kContainer);
    token.Inject({.ins = sim::Ins::kReadBinary, .file = sim::kPrivateEf, .times = failures},
                 sim::Refuse(sim::sw::kMemoryFailure));
    ASSERT_EQ(GivePin(context), kOk);
    // The import may go either way while reads fail. What counts is the number of private keys
    // afterwards: two, whether the old key was replaced or kept.
    EXPECT_THAT(TryImport(context, PrivateKeyBlob(TestKey(2))), testing::AnyOf(kOk, NTE_FAIL));
    token.ClearFaults();
    EXPECT_THAT(Find(kPrivateKeys), SizeIs(2));
  }
}

TEST_F(UserKeys, StaleHandlesInAContainerCostNobodyElseAnObject) {
  const auto note = Create(DataTemplate("note"));
  const ContextHandle stale = NewContainer("stale");
  const auto container = FindOne(
      {{CKA_CLASS, CKO_VENDOR_CONTAINER}, {CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul("stale")}});
  const auto others_key = FindOne(kPrivateKeys + Attrs{{CKA_DECRYPT, true}});
  // The list names objects that exist but belong to others: the note twice, and the exchange key
  // of the fixture's container. The remaining three handles are zero. Importing into this
  // container must not delete what it lists without checking whose it is.
  const std::array<CK_OBJECT_HANDLE, 6> members = {note, others_key, note};
  ASSERT_EQ(Set(container, {{CKA_VALUE, BytesOf(members)}}), CKR_OK);

  const KeyHandle key = Import(stale, PrivateKeyBlob(TestKey(2)));
  // The foreign handles in the list must not pass for a certificate of the new key, and must not
  // stop one from being set.
  EXPECT_EQ(TryKeyParam(key, KP_CERTIFICATE), NTE_FAIL);
  EXPECT_EQ(SetKeyParam(key, KP_CERTIFICATE, MakeCertificate(TestKey(2))), kOk);
  EXPECT_TRUE(ContainerSignsAs(stale, AT_KEYEXCHANGE, TestKey(2)));
  EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, exchange_pair));
  EXPECT_EQ(Get(note, CKA_LABEL), ToBytes("note"));
}

TEST_F(UserKeys, KeyFromAPkcs12FileImportsAndSigns) {
  const Bytes file = MakePfx(TestKey(3), "secret");
  PfxParseResult parsed{};
  // The length 6 counts the characters of the password without its NUL.
  ASSERT_EQ(vendor->AuxParsePfx(file.data(), file.size(), In("secret"), 6, &parsed), CKR_OK);
  Import(context, {parsed.key_blob, parsed.key_blob_length});
  // The parser allocates both results and the caller frees them, the key blob only after the
  // import has read it.
  LocalFree(parsed.key_blob);
  LocalFree(parsed.certificate);
  EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, TestKey(3)));
}

TEST_F(UserKeys, PublicFactsNeedNoLogin) {
  // No PIN is given after the replug, so everything below has to come from public objects.
  Replug();
  context = Acquire(kContainer);
  const KeyHandle exchange = UserKey(context, AT_KEYEXCHANGE);
  const KeyHandle signing = UserKey(context, AT_SIGNATURE);
  // The exported blob names the exchange algorithm even for the signature key, while KP_ALGID of
  // the same handle says CALG_RSA_SIGN.
  EXPECT_EQ(Export(signing, PUBLICKEYBLOB), PublicKeyBlob(signature_pair, CALG_RSA_KEYX));
  EXPECT_EQ(KeyNumber(signing, KP_ALGID), DWORD{CALG_RSA_SIGN});
  EXPECT_EQ(KeyNumber(signing, KP_KEYLEN), 1024U);
  // The block length is in bits, 1024 for blocks of 128 bytes, and only the exchange key has one.
  EXPECT_EQ(KeyNumber(exchange, KP_BLOCKLEN), 1024U);
  EXPECT_EQ(TryKeyParam(signing, KP_BLOCKLEN), NTE_BAD_TYPE);
}

TEST_F(UserKeys, MissingKeyIsReportedByItsKind) {
  const ContextHandle empty = NewContainer("empty");
  // AT_KEYEXCHANGE is 1 and AT_SIGNATURE is 2, and each has its own error when the key is missing.
  // A value of 3 is answered like 1, and 0 and 4 get the general failure.
  const std::pair<DWORD, LONG> cases[] = {
      {0, NTE_FAIL}, {1, NTE_BAD_KEYSET}, {2, NTE_NO_KEY}, {3, NTE_BAD_KEYSET}, {4, NTE_FAIL}};
  for (const auto& [key_spec, expected] : cases) {
    EXPECT_EQ(ErrorOf(CryptGetUserKey(empty, key_spec, KeyHandle().Out())), expected) << key_spec;
  }
}

TEST_F(UserKeys, CertificateReplacesTheOneOfItsOwnKey) {
  const Bytes for_exchange = MakeCertificate(exchange_pair);
  // Of another key: it is the handle that decides where a certificate goes.
  const Bytes renewed = MakeCertificate(TestKey(2), {.common_name = "Ann", .serial = 0x1234});
  const KeyHandle exchange = UserKey(context, AT_KEYEXCHANGE);
  const KeyHandle signing = UserKey(context, AT_SIGNATURE);
  EXPECT_EQ(SetKeyParam(exchange, KP_CERTIFICATE, for_exchange), kOk);
  EXPECT_EQ(SetKeyParam(signing, KP_CERTIFICATE, MakeCertificate(signature_pair)), kOk);
  EXPECT_EQ(SetKeyParam(signing, KP_CERTIFICATE, renewed), kOk);

  Replug();
  // The key handles from before the replug still work, and each finds its own certificate again.
  EXPECT_EQ(KeyParam(exchange, KP_CERTIFICATE), for_exchange);
  EXPECT_EQ(KeyParam(signing, KP_CERTIFICATE), renewed);
  EXPECT_THAT(Find(kCertificates), SizeIs(2));
  const auto stored = FindOne(kCertificates + Attrs{{CKA_ID, AsBytesWithNul("keys2")}});
  EXPECT_EQ(Get(stored, CKA_LABEL), ToBytes("Ann's Ann ID"));
  // The serial number is kept as a whole DER integer: tag 02, length 02, then the two bytes 1234.
  EXPECT_EQ(Get(stored, CKA_SERIAL_NUMBER), FromHex("02 02 1234"));
}

TEST_F(UserKeys, OldCertificateStaysWhenTheNewOneCannotBeStored) {
  const KeyHandle key = UserKey(context, AT_SIGNATURE);
  const Bytes old_certificate = MakeCertificate(signature_pair);
  ASSERT_EQ(SetKeyParam(key, KP_CERTIFICATE, old_certificate), kOk);

  // In turn: a SET where a SEQUENCE belongs, a SEQUENCE with nothing but an integer, a length of
  // five bytes, an indefinite length, and two lengths far beyond the data. Adding the six header
  // bytes to FFFFFFFF would wrap to 5 in 32 bits.
  for (const char* malformed : {"31 03 020100", "30 03 020100", "30 85 0000000001", "30 80 0000",
                                "30 84 FFFFFFFF", "30 84 7FFFFFF0"}) {
    EXPECT_EQ(SetKeyParam(key, KP_CERTIFICATE, FromHex(malformed)), NTE_FAIL) << malformed;
  }
  const Bytes too_large =
      MakeCertificate(signature_pair, {.extensions = {{"nsComment", std::string(16000, 'x')}}});
  EXPECT_EQ(SetKeyParam(key, KP_CERTIFICATE, too_large), SCARD_E_WRITE_TOO_MANY);
  // This fault is tied to no file, so it may strike at any write, and the test accepts whatever
  // error results.
  token.Inject({.ins = sim::Ins::kUpdateBinary}, sim::Refuse(sim::sw::kMemoryFailure));
  EXPECT_NE(SetKeyParam(key, KP_CERTIFICATE, MakeCertificate(signature_pair, {.serial = 2})), kOk);

  EXPECT_EQ(KeyParam(key, KP_CERTIFICATE), old_certificate);
  Replug();
  // The answer before the replug could come from memory, so the old certificate is read once more
  // afterwards.
  EXPECT_EQ(KeyParam(key, KP_CERTIFICATE), old_certificate);
  EXPECT_THAT(Find(kCertificates), SizeIs(1));
}

}  // namespace
}  // namespace qx::test
