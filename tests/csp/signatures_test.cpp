// Hashes and signatures, against libcrypto and the system's own RSA provider.
#include "platform/scope_exit.h"
#include "support/csp_test.h"
#include "support/hex.h"
#include "support/reference_crypto.h"

namespace qx::test {
namespace {

using Signatures = CspKeysTest;

// Checks hashes and RSA signatures made by the DLL against known digests, libcrypto and the
// system's RSA provider. Hash objects move from taking data to holding a final value, and signing
// or verifying uses that value with a pair from the container or an imported public key. CryptoAPI
// gives signatures with the lowest byte first, so they are reversed before a comparison with
// libcrypto. Several tests reuse one hash after a failure, to show that the failure changed
// nothing.
const ByteView kMessage = AsBytes("abc");

LONG Verify(HCRYPTHASH hash, ByteView signature, HCRYPTKEY key) {
  return ErrorOf(CryptVerifySignatureA(hash, signature.data(), signature.size(), key, nullptr, 0));
}

// HP_HASHVAL carries no length, so the value must be as long as the hash's own digest: 20 bytes
// for SHA-1, 36 for CALG_SSL3_SHAMD5.
LONG SetHashValue(HCRYPTHASH hash, const BYTE* value) {
  return ErrorOf(CryptSetHashParam(hash, HP_HASHVAL, value, 0));
}

TEST_F(Signatures, HashTakesDataUntilItsValueIsRead) {
  const HashHandle hash = HashOf(context, AsBytes("a"), CALG_MD5);
  BYTE too_short[15];
  DWORD length = sizeof too_short;
  // Being told the size is not yet reading the value, so the hash still accepts "bc" afterwards.
  // The first successful read closes it to both more data and a new value.
  EXPECT_EQ(ErrorOf(CryptGetHashParam(hash, HP_HASHVAL, too_short, &length, 0)), ERROR_MORE_DATA);
  EXPECT_EQ(length, 16U);
  EXPECT_TRUE(CryptHashData(hash, In("bc"), 2, 0));

  const Bytes expected = FromHex("900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HashValue(hash), expected);
  EXPECT_EQ(ErrorOf(CryptHashData(hash, In("d"), 1, 0)), NTE_BAD_HASH_STATE);
  EXPECT_EQ(SetHashValue(hash, Bytes(16).data()), NTE_BAD_HASH_STATE);
  EXPECT_EQ(HashValue(hash), expected);
}

TEST_F(Signatures, OnlyPlainHashesCanBeMade) {
  const KeyHandle key = GenKey(context, CALG_DES);
  // HMAC without a key fails for the key, and with one for the algorithm, while a plain hash must
  // not be given a key at all.
  const auto create = [&](ALG_ID algorithm, HCRYPTKEY with) {
    return ErrorOf(CryptCreateHash(context, algorithm, with, 0, HashHandle().Out()));
  };
  EXPECT_EQ(create(CALG_SHA_256, 0), NTE_BAD_ALGID);
  EXPECT_EQ(create(CALG_HMAC, 0), NTE_BAD_KEY);
  EXPECT_EQ(create(CALG_HMAC, key), NTE_BAD_ALGID);
  EXPECT_EQ(create(CALG_MD5, key), ERROR_INVALID_PARAMETER);
}

TEST_F(Signatures, HashValueThatRunsIntoUnreadableMemoryIsRefused) {
  constexpr size_t kPage = 4096;
  auto* pages = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE, PAGE_NOACCESS));
  const ScopeExit release([&] { VirtualFree(pages, 0, MEM_RELEASE); });
  // Committing the first page alone leaves the second unreadable. Fresh pages hold zeros, hence
  // the expected value at the end.
  ASSERT_NE(VirtualAlloc(pages, kPage, MEM_COMMIT, PAGE_READONLY), nullptr);

  const HashHandle hash = HashOf(context, {});
  // From here the twentieth byte lies in the unreadable page; one byte earlier the value ends
  // exactly at the border. The refusal must leave the hash open for the second attempt.
  EXPECT_EQ(SetHashValue(hash, pages + kPage - 19), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetHashValue(hash, pages + kPage - 20), kOk);
  EXPECT_EQ(HashValue(hash), Bytes(20));
}

TEST_F(Signatures, CrossWithTheSoftwareProviderInBothDirections) {
  const ContextHandle software = AcquireSoftwareProvider();
  const KeyHandle ours = Import(software, Export(UserKey(context, AT_SIGNATURE), PUBLICKEYBLOB));
  const KeyHandle their_pair = Import(software, PrivateKeyBlob(TestKey2048(), CALG_RSA_SIGN));
  const KeyHandle theirs = Import(context, Export(their_pair, PUBLICKEYBLOB));

  for (const ALG_ID algorithm : {CALG_MD2, CALG_MD5, CALG_SHA1}) {
    SCOPED_TRACE(algorithm);
    Bytes signature;
    ASSERT_EQ(TrySignHash(HashOf(context, kMessage, algorithm), AT_SIGNATURE, &signature), kOk);
    EXPECT_EQ(Verify(HashOf(software, kMessage, algorithm), signature, ours), kOk);
    // One hash serves all the verifications below, so none of them may use it up.
    const HashHandle hash = HashOf(context, kMessage, algorithm);
    EXPECT_EQ(Verify(hash, signature, UserKey(context, AT_SIGNATURE)), kOk);
    EXPECT_EQ(Verify(hash, signature, UserKey(context, AT_KEYEXCHANGE)), NTE_BAD_SIGNATURE);

    ASSERT_EQ(TrySignHash(HashOf(software, kMessage, algorithm), AT_SIGNATURE, &signature), kOk);
    EXPECT_EQ(Verify(HashOf(context, {}, algorithm), signature, theirs), NTE_BAD_SIGNATURE);
    // A signature of 255 bytes instead of 256 must be refused, not filled up. The good one comes
    // last, to show that the failures before it left the hash and key usable.
    EXPECT_EQ(Verify(hash, ByteView(signature).subspan(1), theirs), NTE_BAD_SIGNATURE);
    EXPECT_EQ(Verify(hash, signature, theirs), kOk);
  }
}

TEST_F(Signatures, KeySpecificationChoosesThePair) {
  // Values other than the two usual ones choose a pair as well: 3 means the exchange pair here,
  // while 4 is an error.
  for (const DWORD key_spec : {AT_KEYEXCHANGE, 3, CALG_RSA_KEYX}) {
    EXPECT_TRUE(ContainerSignsAs(context, key_spec, exchange_pair)) << key_spec;
  }
  EXPECT_TRUE(ContainerSignsAs(context, CALG_RSA_SIGN, signature_pair));
  EXPECT_EQ(TrySignHash(HashOf(context, kMessage), 4), NTE_FAIL);
  EXPECT_EQ(TrySignHash(HashOf(NewContainer("empty"), kMessage), AT_SIGNATURE), NTE_FAIL);
}

TEST_F(Signatures, BareValuesAreSignedWithoutADigestInfo) {
  Bytes signature;
  EXPECT_EQ(TrySignHash(HashOf(context, kMessage), AT_SIGNATURE, &signature, CRYPT_NOHASHOID), kOk);
  EXPECT_EQ(ToBytes(Reversed(signature)),
            ReferenceSign(signature_pair, Hash::kNone, ReferenceDigest(Hash::kSha1, kMessage)));

  HashHandle handshake;
  ASSERT_TRUE(CryptCreateHash(context, CALG_SSL3_SHAMD5, 0, 0, handshake.Out()));
  // This hash cannot be fed data; its 36 bytes, an MD5 and a SHA-1 digest together, have to be set
  // from outside. Until then it cannot be signed, and afterwards it is signed bare even without
  // CRYPT_NOHASHOID.
  EXPECT_EQ(ErrorOf(CryptHashData(handshake, In("a"), 1, 0)), NTE_BAD_HASH_STATE);
  EXPECT_EQ(TrySignHash(handshake, AT_SIGNATURE), NTE_BAD_HASH_STATE);
  const Bytes value(36, 0x5A);
  EXPECT_EQ(SetHashValue(handshake, value.data()), kOk);
  EXPECT_EQ(TrySignHash(handshake, AT_SIGNATURE, &signature), kOk);
  EXPECT_EQ(ToBytes(Reversed(signature)), ReferenceSign(signature_pair, Hash::kNone, value));
}

TEST_F(Signatures, ShortBufferOrFailingCardDoesNotSpoilTheNextSignature) {
  const HashHandle hash = HashOf(context, kMessage);
  BYTE too_short[127];
  DWORD length = sizeof too_short;
  EXPECT_EQ(ErrorOf(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, too_short, &length)),
            ERROR_MORE_DATA);
  EXPECT_EQ(length, 128U);
  // The card refuses the signing command, after the short buffer has already failed on the same
  // hash.
  token.Inject({.ins = sim::Ins::kPerformSecurityOperation}, sim::Refuse(sim::sw::kMemoryFailure));
  EXPECT_EQ(TrySignHash(hash, AT_SIGNATURE), NTE_FAIL);

  token.ClearLog();
  EXPECT_TRUE(ContainerSignsAs(context, AT_SIGNATURE, signature_pair));
  // Apart from fetching responses, a signature costs two commands. Leftovers of the failed attempt
  // that had to be repeated or cleared would raise the count.
  EXPECT_EQ(token.Count() - token.Count(sim::Ins::kGetResponse), 2U);
}

}  // namespace
}  // namespace qx::test
