// C_WrapKey and C_UnwrapKey, against libcrypto as the other party.

#include <functional>

#include "support/hex.h"
#include "support/pkcs11_test.h"
#include "support/reference_crypto.h"

namespace qx::test {
namespace {

// Three different 8-byte DES keys in a row, 24 bytes in all. UnderSecret() encrypts with this same
// value, so it has to stay equal to that of the fixture's secret object.
const Bytes kSecret = FromHex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
// The class has to stay first here and in kPrivateAttrs: the failing unwraps take element 0 alone
// as a template that names nothing but a class.
const Attrs kSecretAttrs = {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_DES3}};
const Attrs kPrivateAttrs = {
    {CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_TOKEN, false}, {CKA_PRIVATE, false}};
// Both DES mechanisms below keep a pointer into this buffer, so it must be defined before them and
// never be resized.
const Bytes kIv(8, 0x5A);

constexpr CK_MECHANISM kRsa = {CKM_RSA_PKCS};
const CK_MECHANISM kPaddedDes3 = {CKM_DES3_CBC_PAD, In(kIv), 8};
const CK_MECHANISM kPlainDes3 = {CKM_DES3_CBC, In(kIv), 8};

// Pads as well as encrypts: the result is the next larger multiple of 8, so 24 bytes of input give
// 32.
Bytes UnderSecret(const Bytes& plain) {
  const OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 8 bytes, so 8 spare ones are enough for any input.
  Bytes out(plain.size() + 8);
  int length = 0;
  int rest = 0;
  EVP_EncryptInit(context.get(), EVP_des_ede3_cbc(), kSecret.data(), kIv.data());
  EVP_EncryptUpdate(context.get(), out.data(), &length, plain.data(),
                    static_cast<int>(plain.size()));
  // The last, padded block goes right behind what the update wrote, and both lengths together give
  // the true size.
  EVP_EncryptFinal(context.get(), out.data() + length, &rest);
  out.resize(length + rest);
  return out;
}

class Wrapping : public Pkcs11Test {
 protected:
  void SetUp() override {
    Pkcs11Test::SetUp();
    Login();
    pair = ImportKeyPair();
    secret = Create(SecretKeyTemplate(CKK_DES3, kSecret));
  }

  // The mechanism comes by value because the call wants a pointer to a non-const one. The buffer
  // holds exactly one block of the 128-byte RSA key. It is zeroed each time, so no earlier result
  // can pass for a new one, and the length that comes back is dropped.
  CK_RV Wrap(CK_MECHANISM mechanism, CK_OBJECT_HANDLE wrapping_key, CK_OBJECT_HANDLE key) {
    wrapped.assign(128, 0);
    CK_ULONG length = wrapped.size();
    return p11->C_WrapKey(session, &mechanism, wrapping_key, key, wrapped.data(), &length);
  }

  // The raw template is a temporary that lives until the whole call has returned, so its pointer
  // must not be moved out into a statement of its own.
  CK_RV Unwrap(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, ByteView in, const Attrs& attrs) {
    return p11->C_UnwrapKey(session, &mechanism, key, In(in), in.size(), RawTemplate(attrs).data(),
                            attrs.size(), &unwrapped);
  }

  KeyPair pair;
  CK_OBJECT_HANDLE secret = CK_INVALID_HANDLE;
  Bytes wrapped;
  CK_OBJECT_HANDLE unwrapped = CK_INVALID_HANDLE;
};

TEST_F(Wrapping, ASecretKeyLeavesUnderRsa) {
  CK_MECHANISM rsa = kRsa;
  CK_ULONG length = 0;
  EXPECT_EQ(p11->C_WrapKey(session, &rsa, pair.public_key, secret, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 128U);
  // The decrement serves twice: the buffer gets 127 bytes, and the call is told 127, one less than
  // it needs.
  Bytes too_short(--length);
  EXPECT_EQ(p11->C_WrapKey(session, &rsa, pair.public_key, secret, too_short.data(), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128U);

  ASSERT_EQ(Wrap(kRsa, pair.public_key, secret), CKR_OK);
  EXPECT_EQ(ReferenceDecrypt(TestKey(), wrapped), kSecret);
}

// The caller started no encryption, so none may be left running for it to end.
TEST_F(Wrapping, ASizeQueryOrAShortBufferLeavesNothingRunning) {
  const Bytes under_rsa = ReferenceEncrypt(TestKey(), kSecret);
  CK_MECHANISM rsa = kRsa;
  // Each of these three returns how its start was answered, and ends what it started, so that the
  // next round finds the session idle.
  const auto search = [&] {
    const CK_RV rv = p11->C_FindObjectsInit(session, nullptr, 0);
    std::ignore = p11->C_FindObjectsFinal(session);
    return rv;
  };
  const auto decryption = [&] {
    const CK_RV rv = p11->C_DecryptInit(session, &rsa, pair.private_key);
    // As long as the ciphertext, so the decryption cannot stop for want of room, which would leave
    // it running.
    Bytes plain(under_rsa.size());
    CK_ULONG length = plain.size();
    std::ignore = p11->C_Decrypt(session, In(under_rsa), under_rsa.size(), plain.data(), &length);
    return rv;
  };
  const auto unwrap = [&] { return Unwrap(kRsa, pair.private_key, under_rsa, kSecretAttrs); };
  const std::pair<const char*, std::function<CK_RV()>> starts[] = {
      {"search", search}, {"decryption", decryption}, {"unwrap", unwrap}};

  Bytes too_short(127);
  const std::pair<CK_BYTE_PTR, CK_RV> calls[] = {{nullptr, CKR_OK},
                                                 {too_short.data(), CKR_BUFFER_TOO_SMALL}};
  // Every start gets a wrap call of its own, six in all, since one start could clear away what the
  // call before had left behind.
  for (const auto& [out, answer] : calls) {
    for (const auto& [what, start] : starts) {
      SCOPED_TRACE(testing::Message()
                   << what << (out ? " after a short buffer" : " after a query"));
      // Set afresh each round, because the call raises it to 128, which would overstate the
      // 127-byte buffer next time.
      CK_ULONG length = too_short.size();
      ASSERT_EQ(p11->C_WrapKey(session, &rsa, pair.public_key, secret, out, &length), answer);
      EXPECT_EQ(length, 128U);
      EXPECT_EQ(start(), CKR_OK);
    }
  }
}

// A key pair that never loads makes every call read the token's objects afresh, the key to be
// wrapped among them, between the moment its value is taken and the moment it is encrypted.
TEST_F(Wrapping, ATokenKeyLeavesWholeWhileTheTokenIsReadAgain) {
  const CK_OBJECT_HANDLE stored =
      Create(SecretKeyTemplate(CKK_DES3, kSecret) + Attrs{{CKA_TOKEN, true}});
  ImportKeyPair(TestKey(1));
  HideKeyFile(TestKey(1));
  Replug();
  Login();

  // The handle dates from before the replug and has to name the same key still.
  ASSERT_EQ(Wrap(kRsa, pair.public_key, stored), CKR_OK);
  EXPECT_EQ(ReferenceDecrypt(TestKey(), wrapped), kSecret);
}

TEST_F(Wrapping, WhatMayNotLeaveIsRefused) {
  const Attrs des3 = SecretKeyTemplate(CKK_DES3, kSecret);
  const CK_OBJECT_HANDLE locked_in = Create(des3 + Attrs{{CKA_EXTRACTABLE, false}});
  const CK_OBJECT_HANDLE private_secret = Create(des3 + Attrs{{CKA_PRIVATE, true}});
  const CK_OBJECT_HANDLE note = Create(DataTemplate("note"));
  const Attrs in_session = {{CKA_TOKEN, false}};
  const CK_OBJECT_HANDLE not_for_wrapping =
      Create(PublicKeyTemplate(TestKey(1)) + in_session + Attrs{{CKA_WRAP, false}});
  // Marked extractable, so that the refusal below is owed to the kind of key and not to the flag.
  const CK_OBJECT_HANDLE rsa_key =
      Create(PrivateKeyTemplate(TestKey(1)) + in_session + Attrs{{CKA_EXTRACTABLE, true}});

  EXPECT_EQ(Wrap(kPlainDes3, secret, secret), CKR_MECHANISM_INVALID);
  EXPECT_EQ(Wrap(kRsa, 999, secret), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Wrap(kRsa, note, secret), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Wrap(kRsa, not_for_wrapping, secret), CKR_KEY_NOT_WRAPPABLE);
  EXPECT_EQ(Wrap(kRsa, pair.public_key, 999), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Wrap(kRsa, pair.public_key, note), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Wrap(kRsa, pair.public_key, locked_in), CKR_KEY_NOT_WRAPPABLE);
  EXPECT_EQ(Wrap(kRsa, pair.public_key, rsa_key), CKR_ARGUMENTS_BAD);

  // The same call succeeds and then fails, with nothing but the logout in between.
  EXPECT_EQ(Wrap(kRsa, pair.public_key, private_secret), CKR_OK);
  Logout();
  EXPECT_EQ(Wrap(kRsa, pair.public_key, private_secret), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(TryGenerateKeyPair(), CKR_USER_NOT_LOGGED_IN);

  // No login follows, yet key generation now names the session and not the missing user: the check
  // for a read-only session comes first.
  OpenSession(kReadOnly);
  EXPECT_EQ(Wrap(kRsa, pair.public_key, secret), CKR_SESSION_READ_ONLY);
  // The refused wrap has just zeroed this input, so the answer cannot depend on what it decrypts
  // to.
  EXPECT_EQ(Unwrap(kRsa, pair.private_key, wrapped, kSecretAttrs), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(TryGenerateKeyPair(), CKR_SESSION_READ_ONLY);
}

TEST_F(Wrapping, ASecretKeyArrivesUnderRsaAndIsStoredWithItsValue) {
  // The 24 sevens are a decoy of the right length: the value must come from the ciphertext, not
  // from the template.
  const Attrs attrs = kSecretAttrs + Attrs{{CKA_TOKEN, true}, {CKA_VALUE, Bytes(24, 7)}};
  ASSERT_EQ(Unwrap(kRsa, pair.private_key, ReferenceEncrypt(TestKey(), kSecret), attrs), CKR_OK);
  Replug();
  Login();
  EXPECT_EQ(Get(unwrapped, CKA_VALUE), kSecret);
}

TEST_F(Wrapping, APrivateKeyArrivesUnderTripleDes) {
  // The template's own idea of the modulus counts for nothing.
  const Attrs attrs =
      kPrivateAttrs +
      Attrs{{CKA_KEY_TYPE, CKK_RSA}, {CKA_LABEL, "moved"}, {CKA_MODULUS, TestKey(2).n}};
  // The ciphertext is padded for both mechanisms. The plain one does not strip the padding, so the
  // key has to be read correctly with those bytes still behind it.
  for (const CK_MECHANISM& mechanism : {kPaddedDes3, kPlainDes3}) {
    ASSERT_EQ(Unwrap(mechanism, secret, UnderSecret(ToPkcs8(TestKey(1))), attrs), CKR_OK);
    EXPECT_EQ(Get(unwrapped, CKA_LABEL), ToBytes("moved"));
    EXPECT_EQ(Get(unwrapped, CKA_MODULUS), TestKey(1).n);
    EXPECT_TRUE(SignsAs(unwrapped, TestKey(1)));
  }
}

TEST_F(Wrapping, APrivateKeyWithTheBarestTemplateStillLoadsFromTheToken) {
  // The attributes on the right must override the false ones in kPrivateAttrs, or the key would
  // not outlast the replug. No key type is given, so it has to come from the unwrapped key.
  const Attrs attrs = kPrivateAttrs + Attrs{{CKA_TOKEN, true}, {CKA_PRIVATE, true}};
  ASSERT_EQ(Unwrap(kPaddedDes3, secret, UnderSecret(ToPkcs8(TestKey(1))), attrs), CKR_OK);
  Replug();
  Login();
  EXPECT_TRUE(SignsAs(unwrapped, TestKey(1)));
}

TEST_F(Wrapping, AFailedUnwrapLeavesNoObjectAndNoOperation) {
  const Bytes under_rsa = ReferenceEncrypt(TestKey(), kSecret);
  const Bytes under_des3 = UnderSecret(ToPkcs8(TestKey(1)));
  // A public session copy of the key, which can still be used after the logout that the "private
  // by default" case needs.
  const CK_OBJECT_HANDLE open_key = Create(PrivateKeyTemplate(TestKey()) + kPrivateAttrs);
  Logout();
  // Taken after the logout, so that later searches see the same range of objects.
  const Handles objects = Find();
  // Each row breaks one thing. Nine bytes are no whole number of 8-byte blocks. Eight zero bytes
  // encrypt to 16, and keeping the first 8 drops the padding block, so the plain text ends in 0,
  // which is no padding length. The encrypted kSecret decrypts without complaint, but to 24 bytes
  // that are no private key.
  const struct {
    const char* what;
    CK_MECHANISM mechanism;
    CK_OBJECT_HANDLE key;
    Bytes in;
    Attrs attrs;
    CK_RV result;
  } cases[] = {
      {"mechanism", {CKM_DES3_ECB}, secret, under_des3, kPrivateAttrs, CKR_MECHANISM_INVALID},
      {"class", kRsa, open_key, under_rsa, kPrivateAttrs, CKR_TEMPLATE_INCOMPLETE},
      {"no class", kRsa, open_key, under_rsa, {}, CKR_TEMPLATE_INCOMPLETE},
      {"no key type", kRsa, open_key, under_rsa, {kSecretAttrs[0]}, CKR_TEMPLATE_INCONSISTENT},
      {"private by default", kRsa, open_key, under_rsa, kSecretAttrs, CKR_USER_NOT_LOGGED_IN},
      {"RSA padding", kRsa, open_key, Bytes(128, 1), kSecretAttrs, CKR_GENERAL_ERROR},
      {"odd length", kPaddedDes3, secret, Bytes(9), kPrivateAttrs, CKR_DATA_LEN_RANGE},
      {"DES padding", kPaddedDes3, secret, ToBytes(ByteView(UnderSecret(Bytes(8))).first(8)),
       kPrivateAttrs, CKR_ENCRYPTED_DATA_LEN_RANGE},
      {"not a key", kPaddedDes3, secret, UnderSecret(kSecret), kPrivateAttrs,
       CKR_WRAPPED_KEY_INVALID},
      {"no flags", kPaddedDes3, secret, under_des3, {kPrivateAttrs[0]}, CKR_TEMPLATE_INCOMPLETE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Unwrap(c.mechanism, c.key, c.in, c.attrs), c.result) << c.what;
    EXPECT_EQ(Find(), objects) << c.what;  // A running operation would refuse the search.
  }
}

TEST_F(Wrapping, AnUnwrapDoesNotEndTheCallersOwnDecryption) {
  CK_MECHANISM mechanism = kPaddedDes3;
  ASSERT_EQ(p11->C_DecryptInit(session, &mechanism, secret), CKR_OK);
  // The input is only zeros, as the call has to be refused before it decrypts anything.
  EXPECT_EQ(Unwrap(kRsa, pair.private_key, Bytes(128), kSecretAttrs), CKR_OPERATION_ACTIVE);
  Bytes data = UnderSecret(kSecret);
  CK_ULONG length = data.size();
  // Decrypts in place, with length as both input size and room for output. Success shows that the
  // refused unwrap left the caller's operation and its key alone.
  EXPECT_EQ(p11->C_Decrypt(session, data.data(), length, data.data(), &length), CKR_OK);
}

}  // namespace
}  // namespace qx::test
