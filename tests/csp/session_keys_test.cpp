// Making session keys, their parameters, and what may leave in a blob.
#include <openssl/des.h>

#include "platform/byte_writer.h"
#include "support/csp_test.h"
#include "support/hex.h"
#include "support/reference_crypto.h"

namespace qx::test {
namespace {

using testing::IsEmpty;
using testing::SizeIs;

// Makes session keys through CryptoAPI by generation, derivation and import, then checks them from
// two other sides. ValueOfTheKey reads the raw bytes of the one secret key object through PKCS#11,
// and ExportedValue decrypts a SIMPLEBLOB with libcrypto, so salt and padding bytes that the API
// hides become visible. Both rest on the fixture's context and the exchange pair. A key object
// lasts as long as its KeyHandle, so the scope of a handle decides what a search finds. The last
// tests call the DLL's entry points directly, to use PKCS#11 object handles as keys.
constexpr HCRYPTKEY kExchangeKeyHandle = 0xFFFF0F1A;

// The digests of "abc".
const std::string kSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
// Sixteen bytes against the twenty of SHA-1, so the derivation tests can see how a shorter digest
// is stretched. The substr calls on both strings count hex digits, two to a byte.
const std::string kMd5 = "900150983cd24fb0d6963f7d28e17f72";

// CryptoAPI takes the key length in the upper half of the flags: Bits(40) is 0x00280000. The lower
// half stays free for flags such as CRYPT_CREATE_SALT, and an upper half of zero asks for the
// default length.
constexpr DWORD Bits(DWORD bits) { return bits << 16; }

class SessionKeys : public CspKeysTest {
 protected:
  // Returns the error instead of asserting, so that refusals can be tested too. The hash lives
  // just for this call; the derived key must not need it afterwards.
  LONG TryDerive(ALG_ID algorithm, DWORD flags, KeyHandle& key, ALG_ID digest = CALG_SHA1) {
    const HashHandle hash = HashOf(context, AsBytes("abc"), digest);
    return ErrorOf(CryptDeriveKey(context, algorithm, hash, flags, key.Out()));
  }

  // With its salt. There must be only one.
  Bytes ValueOfTheKey() { return Get(FindOne({{CKA_CLASS, CKO_SECRET_KEY}}), CKA_VALUE); }

  // A blob is 140 bytes: 8 of header, 4 naming the exchange algorithm, and 128 encrypted under a
  // 1024-bit key. CryptoAPI stores that number with its lowest byte first, so it is reversed for
  // libcrypto. Another size or a failed decryption gives an empty value, which no expected key
  // equals.
  Bytes ExportedValue(HCRYPTKEY key) {
    const Bytes blob = Export(key, SIMPLEBLOB, UserKey(context, AT_KEYEXCHANGE));
    if (blob.size() != 140) return {};
    return ReferenceDecrypt(exchange_pair, Reversed(ByteView(blob).last(128))).value_or(Bytes());
  }
};

// The length asked for does not count for every algorithm: DES stays at 64 bits although 128 are
// requested, and SCB2 at 256 although 40 are. A salt lengthens the stored value but not KP_KEYLEN,
// so a salted 40-bit RC2 key has 16 bytes and still reports 40 bits.
TEST_F(SessionKeys, GeneratedKeysHaveTheirSizes) {
  const struct {
    ALG_ID algorithm;
    DWORD flags, key_bits, block_bits, value_size;
  } cases[] = {
      {CALG_DES, Bits(128), 64, 64, 8},
      {CALG_3DES, CRYPT_CREATE_SALT, 192, 64, 24},
      {CALG_RC2, 0, 40, 64, 5},
      {CALG_RC2, CRYPT_CREATE_SALT, 40, 64, 16},
      {CALG_RC4, Bits(128) | CRYPT_CREATE_SALT, 128, 0, 16},
      {CALG_RC4, Bits(256), 256, 0, 32},
      {CALG_SSF33, 0, 128, 128, 16},
      {CALG_SCB2, Bits(40), 256, 128, 32},
  };
  // The handle is declared inside the loop so that each key is gone before the next is made.
  // ValueOfTheKey would otherwise find two.
  for (const auto& [algorithm, flags, key_bits, block_bits, value_size] : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << algorithm << ' ' << flags);
    const KeyHandle key = GenKey(context, algorithm, flags);
    EXPECT_EQ(KeyNumber(key, KP_ALGID), algorithm);
    EXPECT_EQ(KeyNumber(key, KP_KEYLEN), key_bits);
    EXPECT_EQ(KeyNumber(key, KP_BLOCKLEN), block_bits);
    EXPECT_EQ(ValueOfTheKey().size(), value_size);
  }
  EXPECT_EQ(ErrorOf(CryptGenKey(context, CALG_AES, 0, KeyHandle().Out())), NTE_FAIL);
  EXPECT_EQ(ErrorOf(CryptGenKey(context, CALG_DESX, 0, KeyHandle().Out())), NTE_BAD_ALGID);
  // Fewer than eight bits would give a key of no bytes, which no cipher takes.
  for (const ALG_ID algorithm : {CALG_RC2, CALG_RC4}) {
    EXPECT_EQ(ErrorOf(CryptGenKey(context, algorithm, Bits(7), KeyHandle().Out())), NTE_FAIL);
  }
  // A refused call must not leave a key object behind, with no handle to destroy it by.
  EXPECT_THAT(Find({{CKA_CLASS, CKO_SECRET_KEY}}), IsEmpty());
}

TEST_F(SessionKeys, DerivedKeysNeverChange) {
  // The expected DES key is not the digest's start itself but its first 8 bytes encrypted under a
  // fixed password. The block points into des, so the encryption happens in place and has to come
  // before the table below copies the result.
  Bytes des = FromHex(kSha1.substr(0, 16));
  DES_key_schedule schedule;
  DES_set_key_unchecked(reinterpret_cast<DES_cblock*>(In(kDesDerivationPassword)), &schedule);
  auto* const block = reinterpret_cast<DES_cblock*>(des.data());
  DES_ecb_encrypt(block, block, &schedule, DES_ENCRYPT);

  // Values longer than the digest show the filling rule. A digest is first padded with zeros to 20
  // bytes, then read again from its start: 24 bytes from MD5 are its 16, four zeros and its first
  // 4 again. For 3DES, byte 21 is 0x66 instead. RC4 with a salt takes the 11 digest bytes after
  // its 5 key bytes as the salt.
  const struct {
    ALG_ID algorithm, digest;
    DWORD flags, key_bits;
    std::string value;
  } cases[] = {
      {CALG_DES, CALG_SHA1, 0, 64, BytesToHex(des)},
      {CALG_3DES, CALG_SHA1, 0, 168, kSha1 + "66"},
      {CALG_3DES, CALG_MD5, 0, 168, kMd5 + "00000000 66"},
      {CALG_RC2, CALG_SHA1, 0, 128, kSha1.substr(0, 32)},
      {CALG_RC2, CALG_MD5, Bits(192), 192, kMd5 + "00000000" + kMd5.substr(0, 8)},
      {CALG_RC4, CALG_SHA1, Bits(40), 40, kSha1.substr(0, 10)},
      {CALG_RC4, CALG_SHA1, Bits(40) | CRYPT_CREATE_SALT, 40, kSha1.substr(0, 32)},
      {CALG_SSF33, CALG_SHA1, 0, 128, kSha1.substr(0, 32)},
      {CALG_SCB2, CALG_SHA1, 0, 256, kSha1 + kSha1.substr(0, 24)},
  };
  for (const auto& [algorithm, digest, flags, key_bits, value] : cases) {
    SCOPED_TRACE(value);
    KeyHandle key;
    ASSERT_EQ(TryDerive(algorithm, flags, key, digest), kOk);
    EXPECT_EQ(ValueOfTheKey(), FromHex(value));
    EXPECT_EQ(KeyNumber(key, KP_KEYLEN), key_bits);
  }
}

TEST_F(SessionKeys, DerivedKeysThatDoNotFitAreRefused) {
  KeyHandle key;
  // In bytes these are 0, 257, 17 with a salt and 4 with a salt. RC4 takes at most 256, and the
  // last two leave no salt that fits 16 bytes.
  for (const DWORD flags :
       {Bits(7), Bits(2056), Bits(136) | CRYPT_CREATE_SALT, Bits(32) | CRYPT_CREATE_SALT}) {
    EXPECT_EQ(TryDerive(CALG_RC4, flags, key), NTE_BAD_FLAGS) << flags;
  }
  EXPECT_EQ(TryDerive(CALG_AES, 0, key), NTE_BAD_ALGID);
  // This hash has 36 bytes, more than derivation accepts. No value was set in it, yet the answer
  // concerns the size.
  HashHandle long_hash;
  ASSERT_TRUE(CryptCreateHash(context, CALG_SSL3_SHAMD5, 0, 0, long_hash.Out()));
  EXPECT_EQ(ErrorOf(CryptDeriveKey(context, CALG_RC4, long_hash, 0, key.Out())), ERROR_MORE_DATA);
  EXPECT_THAT(Find({{CKA_CLASS, CKO_SECRET_KEY}}), IsEmpty());
}

TEST_F(SessionKeys, Derived3DesKeyIsFilledWithZerosAlsoAfterARoundTrip) {
  KeyHandle key;
  ASSERT_EQ(TryDerive(CALG_3DES, 0, key), kOk);
  const Bytes encrypted = EncryptPiece(key, AsBytes("some text"));

  Bytes iv(8);
  // The derived value has 21 bytes, but the cipher needs 24. Writing the three zeros out in a
  // PKCS#11 key and getting the same ciphertext under a zero IV proves what the DLL fills in.
  const auto full = Create(SecretKeyTemplate(CKK_DES3, FromHex(kSha1 + "66 000000")));
  EXPECT_EQ(encrypted, Encrypt(full, AsBytes("some text"), {CKM_DES3_CBC_PAD, iv.data(), 8}));
  // The filling must also work for a key that came in through a blob, or data encrypted before the
  // export could not be read after the import.
  const Bytes blob = Export(key, SIMPLEBLOB, UserKey(context, AT_KEYEXCHANGE));
  EXPECT_EQ(DecryptPiece(Import(context, blob), encrypted), ToBytes("some text"));
}

TEST_F(SessionKeys, NewSaltReplacesTheOldOneAndStaysOutOfBlobs) {
  const KeyHandle key = GenKey(context, CALG_RC2, CRYPT_CREATE_SALT);
  // Five bytes, the 40 bits that belong to the key itself. Every later value is this base followed
  // by the current salt.
  const Bytes base = ExportedValue(key);
  const auto salted = [&](ByteView salt) {
    return ToBytes(ByteWriter().Put(base).Put(salt).View());
  };
  ASSERT_EQ(base.size(), 5U);
  EXPECT_EQ(ValueOfTheKey(), salted(KeyParam(key, KP_SALT)));

  // KP_SALT carries no length, so the DLL must know how much to read: 16 - 5 = 11 bytes, exactly
  // this text.
  EXPECT_EQ(SetKeyParam(key, KP_SALT, AsBytes("0123456789A")), kOk);
  EXPECT_EQ(ValueOfTheKey(), salted(AsBytes("0123456789A")));
  // KP_SALT_EX states its length, so a shorter salt is possible and the value shrinks to 8 bytes.
  // Twelve would make 17, and that refusal must leave "xyz" in place.
  EXPECT_EQ(SetKeyParam(key, KP_SALT_EX, BytesOf(CRYPT_DATA_BLOB{3, In("xyz")})), kOk);
  EXPECT_EQ(SetKeyParam(key, KP_SALT_EX, BytesOf(CRYPT_DATA_BLOB{12, In("twelve bytes")})),
            NTE_FAIL);
  EXPECT_EQ(ValueOfTheKey(), salted(AsBytes("xyz")));
  EXPECT_EQ(ExportedValue(key), base);

  // Sixteen bytes are more than either call could want, so the refusals come from the keys: a
  // 32-bit one would need 12 bytes of salt, and DES has none.
  const Bytes salt(16);
  EXPECT_EQ(SetKeyParam(GenKey(context, CALG_RC4, Bits(32)), KP_SALT, salt), NTE_BAD_DATA);
  EXPECT_EQ(SetKeyParam(GenKey(context, CALG_DES), KP_SALT, salt), NTE_BAD_KEY);
}

TEST_F(SessionKeys, SaltThatCannotFitIsRefusedByEveryWayIn) {
  // A key shorter than 40 bits would leave a salt more than 11 bytes, and one longer than 128 bits
  // leaves no room for a salt.
  const struct {
    const char* way;
    std::function<LONG(ALG_ID, DWORD, KeyHandle&)> salt;
    LONG short_key_error;
    LONG long_key_error;
    // A refused generation or derivation leaves nothing, while a key that merely refused its salt
    // still exists.
    size_t keys_after;
  } ways[] = {
      {"generated",
       [&](ALG_ID algorithm, DWORD bits, KeyHandle& key) {
         return ErrorOf(CryptGenKey(context, algorithm, Bits(bits) | CRYPT_CREATE_SALT, key.Out()));
       },
       NTE_BAD_FLAGS, NTE_BAD_FLAGS, 0},
      {"derived",
       [&](ALG_ID algorithm, DWORD bits, KeyHandle& key) {
         return TryDerive(algorithm, Bits(bits) | CRYPT_CREATE_SALT, key);
       },
       NTE_BAD_FLAGS, NTE_BAD_FLAGS, 0},
      {"set",
       [&](ALG_ID algorithm, DWORD bits, KeyHandle& key) {
         key = GenKey(context, algorithm, Bits(bits));
         const Bytes value = ValueOfTheKey();
         // The filler differs from zeros, so that a salt written in part before the refusal would
         // show in the comparison below.
         const LONG error = SetKeyParam(key, KP_SALT, Bytes(16, 0x5A));
         EXPECT_EQ(ValueOfTheKey(), value);
         return error;
       },
       NTE_BAD_DATA, NTE_FAIL, 1},
  };
  for (const auto& [way, salt, short_key_error, long_key_error, keys_after] : ways) {
    for (const ALG_ID algorithm : {CALG_RC2, CALG_RC4}) {
      for (const DWORD bits : {8, 32, 136}) {
        SCOPED_TRACE(testing::Message()
                     << way << ' ' << std::hex << algorithm << std::dec << '/' << bits);
        // Declared outside the call so that a key made by mistake would still be alive when the
        // objects are counted.
        KeyHandle key;
        EXPECT_EQ(salt(algorithm, bits, key), bits > 128 ? long_key_error : short_key_error);
        EXPECT_THAT(Find({{CKA_CLASS, CKO_SECRET_KEY}}), SizeIs(keys_after));
      }
    }
  }
}

TEST_F(SessionKeys, SaltOfAnotherKeyIsNotCutOffAShorterOne) {
  const KeyHandle plain = GenKey(context, CALG_RC4);
  // Read before the second key is made, since ValueOfTheKey needs a single one.
  const Bytes value = ValueOfTheKey();
  const KeyHandle salted = GenKey(context, CALG_RC4, CRYPT_CREATE_SALT);
  // The plain key reports 11 bytes of salt although its whole value is 5 bytes. Subtracting one
  // from the other would run below zero, so both the length and the export must come from the
  // value alone.
  ASSERT_EQ(KeyParam(plain, KP_SALT).size(), 11U);

  EXPECT_EQ(KeyNumber(plain, KP_KEYLEN), 40U);
  EXPECT_EQ(ExportedValue(plain), value);
  EXPECT_EQ(SetKeyParam(plain, KP_SALT, Bytes(11)), kOk);
  EXPECT_EQ(ExportedValue(plain), value);
}

TEST_F(SessionKeys, KeysOfOneTypeShareAnIvUntilOneIsDestroyed) {
  const KeyHandle des = GenKey(context, CALG_DES);
  const KeyHandle triple = GenKey(context, CALG_3DES);
  {
    // The inner scope destroys this key before the last check. Its IV reaches the other DES key
    // but not the 3DES one, and with its end the surviving DES key is back at zeros.
    const KeyHandle other_des = GenKey(context, CALG_DES);
    EXPECT_EQ(SetKeyParam(other_des, KP_IV, AsBytes("initial!")), kOk);
    EXPECT_EQ(KeyParam(des, KP_IV), ToBytes("initial!"));
    EXPECT_EQ(KeyParam(triple, KP_IV), Bytes(8));
  }
  EXPECT_EQ(KeyParam(des, KP_IV), Bytes(8));
}

TEST_F(SessionKeys, ParametersThatAKeyLacksAreRefused) {
  const KeyHandle des = GenKey(context, CALG_DES);
  const KeyHandle rc4 = GenKey(context, CALG_RC4);
  // Long enough for whatever a parameter reads, so a refusal cannot stem from short data. Reading
  // and setting the same parameter may fail with different codes, as KP_IV does on RC4.
  const Bytes data(16);
  EXPECT_EQ(KeyNumber(des, KP_MODE), DWORD{CRYPT_MODE_CBC});
  EXPECT_EQ(TryKeyParam(rc4, KP_MODE), NTE_BAD_ALGID);
  EXPECT_EQ(TryKeyParam(rc4, KP_IV), NTE_BAD_ALGID);
  EXPECT_EQ(TryKeyParam(des, KP_SALT), NTE_BAD_ALGID);
  EXPECT_EQ(TryKeyParam(des, KP_PADDING), NTE_BAD_TYPE);
  EXPECT_EQ(SetKeyParam(rc4, KP_IV, data), NTE_BAD_KEY);
  EXPECT_EQ(SetKeyParam(des, KP_EFFECTIVE_KEYLEN, data), NTE_BAD_FLAGS);
  EXPECT_EQ(SetKeyParam(des, KP_CERTIFICATE, data), NTE_BAD_KEY);
  EXPECT_EQ(SetKeyParam(des, KP_MODE, data), NTE_BAD_TYPE);
}

TEST_F(SessionKeys, MalformedBlobsAreRefused) {
  // The key is a temporary and gone after this statement, so it does not appear in the object
  // lists compared below.
  const Bytes simple = Export(GenKey(context, CALG_DES), SIMPLEBLOB, UserKey(context, 1));
  const Bytes public_key = PublicKeyBlob(TestKey(2));
  const Bytes pair = PrivateKeyBlob(TestKey(2));
  const auto cut = [](ByteView blob, size_t size) { return ToBytes(blob.first(size)); };
  const auto patched = [](Bytes blob, ptrdiff_t offset, std::string_view hex) {
    std::ranges::copy(FromHex(hex), blob.begin() + offset);
    return blob;
  };
  // Cuts fall one byte short of a complete part: the 8-byte header, the 12 bytes before a wrapped
  // key, the 20 before a modulus. Patches follow the same layout, with type at 0, version at 1,
  // algorithm at 4, magic at 8 and bit length at 12. The length 0xFFFFFFF8 is a multiple of 8, so
  // it has to fail for its size.
  const std::pair<Bytes, LONG> cases[] = {
      {cut(pair, 7), NTE_BAD_DATA},
      {cut(simple, 11), NTE_BAD_DATA},
      {cut(public_key, 19), NTE_BAD_DATA},
      {cut(public_key, public_key.size() - 1), NTE_BAD_DATA},
      {cut(pair, pair.size() - 1), NTE_BAD_DATA},
      {patched(pair, 0, "08"), NTE_BAD_TYPE},
      {patched(pair, 1, "03"), NTE_BAD_VER},
      {patched(pair, 3, "01"), NTE_BAD_VER},
      {patched(pair, 4, "0166"), NTE_BAD_ALGID},
      {patched(pair, 11, "31"), NTE_BAD_DATA},
      {patched(pair, 12, "F8FFFFFF"), NTE_BAD_DATA},
      {patched(public_key, 12, "00000000"), NTE_BAD_DATA},
      {patched(simple, 4, "1166"), NTE_BAD_ALGID},
      {cut(simple, simple.size() - 1), NTE_FAIL},
  };
  const Handles objects = Find();
  for (const auto& entry : cases) {
    EXPECT_EQ(TryImport(context, entry.first), entry.second) << "case " << &entry - cases;
  }
  EXPECT_EQ(Find(), objects);
}

TEST_F(SessionKeys, ExportRefusesWhatItCannotOrMustNotGive) {
  const KeyHandle exchange = UserKey(context, AT_KEYEXCHANGE);
  const KeyHandle des = GenKey(context, CALG_DES);
  // The buffer is one byte short of a wrapped key. The reasons for refusing a key or a type must
  // win over ERROR_MORE_DATA, and the length has to come back as it was given, even then.
  const auto error = [](HCRYPTKEY key, HCRYPTKEY with, DWORD type, DWORD flags = 0) {
    BYTE too_short[139];
    DWORD length = sizeof too_short;
    const LONG result = ErrorOf(CryptExportKey(key, with, type, flags, too_short, &length));
    EXPECT_EQ(length, sizeof too_short);
    return result;
  };
  EXPECT_EQ(error(exchange, 0, PRIVATEKEYBLOB), NTE_BAD_TYPE);
  EXPECT_EQ(error(des, 0, PLAINTEXTKEYBLOB), NTE_BAD_TYPE);
  EXPECT_EQ(error(des, 0, SIMPLEBLOB), NTE_BAD_KEY);
  EXPECT_EQ(error(des, 0, PUBLICKEYBLOB), NTE_BAD_KEY);
  EXPECT_EQ(error(exchange, exchange, SIMPLEBLOB), NTE_BAD_KEY);
  EXPECT_EQ(error(GenKey(context, CALG_SCB2), exchange, SIMPLEBLOB), NTE_BAD_KEY);
  EXPECT_EQ(error(des, exchange, SIMPLEBLOB, CRYPT_OAEP), NTE_BAD_FLAGS);
  EXPECT_EQ(error(des, exchange, SIMPLEBLOB), ERROR_MORE_DATA);
  EXPECT_EQ(error(exchange, 0, PUBLICKEYBLOB), ERROR_MORE_DATA);

  // A recipient's modulus with no room beside the padding.
  const KeyHandle tiny = Import(context, PublicKeyBlob({.n = Bytes(11, 0xFF), .e = {3}}));
  // PKCS#1 padding takes at least 11 bytes, all this modulus has. The blob itself would need just
  // 23, so the buffer is not the reason for the error.
  EXPECT_EQ(error(des, tiny, SIMPLEBLOB), NTE_FAIL);
}

TEST_F(SessionKeys, KeysOfAPkcs11ApplicationAreNotGivenAwayOrChanged) {
  const Attrs rc4 = SecretKeyTemplate(CKK_RC4, AsBytes("12345")) + Attrs{{CKA_TOKEN, true}};
  const auto locked_in = Create(rc4 + Attrs{{CKA_EXTRACTABLE, false}});
  const auto hidden = Create(rc4 + Attrs{{CKA_PRIVATE, true}});
  HCRYPTPROV provider = 0;
  // A silent context must not ask for the PIN, so the export after Logout fails with a code
  // instead of waiting for a user.
  ASSERT_EQ(CallProvider("CPAcquireContext", &provider, kContainer, CRYPT_SILENT, 0), kOk);
  const auto try_export = [&](CK_OBJECT_HANDLE key) {
    BYTE blob[140];
    DWORD length = sizeof blob;
    return CallProvider("CPExportKey", provider, key, kExchangeKeyHandle, SIMPLEBLOB, 0, blob,
                        &length);
  };

  EXPECT_EQ(try_export(locked_in), NTE_BAD_KEY_STATE);
  EXPECT_EQ(try_export(hidden), kOk);
  // Neither a new salt nor the end of a CryptoAPI key may touch an object the application stored
  // on the token. The value is compared before Logout, while the private object can still be read.
  EXPECT_EQ(CallProvider("CPSetKeyParam", provider, hidden, KP_SALT, "0123456789A", 0),
            NTE_BAD_KEY);
  EXPECT_EQ(CallProvider("CPDestroyKey", provider, hidden), NTE_BAD_KEY);
  EXPECT_EQ(Get(hidden, CKA_VALUE), ToBytes("12345"));
  Logout();
  EXPECT_EQ(try_export(hidden), SCARD_W_CARD_NOT_AUTHENTICATED);
  EXPECT_EQ(CallProvider("CPReleaseContext", provider, 0), kOk);
}

// A key pair that never loads makes every call read the token's objects afresh, the key to be
// wrapped among them, between the moment its value is taken and the moment it is encrypted.
TEST_F(SessionKeys, ATokenKeyIsWrappedWholeWhileTheTokenIsReadAgain) {
  const Bytes value = FromHex(kSha1 + "01234567");
  const auto key =
      Create(SecretKeyTemplate(CKK_DES3, value) + Attrs{{CKA_TOKEN, true}, {CKA_PRIVATE, true}});
  // The file has to be hidden before the token is plugged in again, so that the fresh load meets
  // the gap. The new login is needed for the private key, which is then exported by the handle it
  // had before.
  HideKeyFile(signature_pair);
  Replug();
  Login();

  HCRYPTPROV provider = 0;
  ASSERT_EQ(CallProvider("CPAcquireContext", &provider, kContainer, CRYPT_SILENT, 0), kOk);
  BYTE blob[140] = {};
  DWORD length = sizeof blob;
  EXPECT_EQ(
      CallProvider("CPExportKey", provider, key, kExchangeKeyHandle, SIMPLEBLOB, 0, blob, &length),
      kOk);
  EXPECT_EQ(ReferenceDecrypt(exchange_pair, Reversed(ByteView(blob).last(128))), value);
  EXPECT_EQ(CallProvider("CPReleaseContext", provider, 0), kOk);
}

}  // namespace
}  // namespace qx::test
