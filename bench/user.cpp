/*
 * Sets up a token with a known key pair, then signs, decrypts and verifies with it through both
 * interfaces, checking against reference values. PlugIn gives the slot, the constructor logs in
 * and sees to it that the pair is there, and the other methods use the handles it left.
 * CryptoAPI's byte order is the reverse of PKCS#11's, so signatures and ciphertexts are reversed
 * for it.
 */
#include "bench/user.h"

#include "platform/byte_writer.h"
#include "support/reference_crypto.h"
#include "support/wait_until.h"
#include "token/readers.h"

namespace qx::bench {

CK_SLOT_ID PlugIn(sim::HidToken& token) {
  const test::Pkcs11Client client;
  EXPECT_TRUE(WaitUntil([] { return sim::WatcherCount() > 0; }));
  // Counted before plugging, so that one more slot means this token.
  const size_t before = client.SlotsWithToken().size();
  token.Plug();
  EXPECT_TRUE(WaitUntil([&] { return client.SlotsWithToken().size() > before; }));
  return client.SlotsWithToken().back();
}

User::User(CK_SLOT_ID slot_id)
    : signature(ReferenceSign(key, test::Hash::kSha1, message)),
      ciphertext(ReferenceEncrypt(key, message)),
      reversed_signature_(test::ToBytes(Reversed(signature))) {
  slot = slot_id;
  OpenSession();
  // A login holds for all sessions of the process on a token, so a second User on the same slot is
  // logged in already, and another C_Login would fail.
  if (State() != CKS_RW_USER_FUNCTIONS) Login();

  // With the same name on two tokens, an import would ask which one is meant.
  const std::string container = R"(\\.\)" + ReaderName(slot) + R"(\bench)" + std::to_string(slot);
  if (test::TryAcquire(container.c_str(), CRYPT_SILENT, &context) != test::kOk) {
    context = test::Acquire(container.c_str(), CRYPT_NEWKEYSET | CRYPT_SILENT);
    Import(context, PrivateKeyBlob(key));
  }
  exchange_key = UserKey(context, AT_KEYEXCHANGE);
  // Comes after the import, since a token that lacked the pair has no such objects until then.
  pair = {FindOne({{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_MODULUS, key.n}}),
          FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_MODULUS, key.n}})};
}

void User::SignThroughPkcs11() const { EXPECT_EQ(Sign(pair.private_key, message), signature); }

void User::SignThroughCryptoApi() const {
  Bytes made;
  EXPECT_EQ(TrySignHash(HashOf(context, message), AT_KEYEXCHANGE, &made), test::kOk);
  EXPECT_EQ(made, reversed_signature_);
}

void User::DecryptThroughPkcs11() const {
  EXPECT_EQ(Decrypt(pair.private_key, ciphertext, {CKM_RSA_PKCS}), message);
}

void User::DecryptThroughCryptoApi() const {
  EXPECT_EQ(DecryptPiece(exchange_key, Reversed(ciphertext)), message);
}

void User::VerifyThroughPkcs11(CK_OBJECT_HANDLE public_key) const {
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS};
  EXPECT_EQ(p11->C_VerifyInit(session, &mechanism, public_key), CKR_OK);
  EXPECT_EQ(p11->C_Verify(session, test::In(message), message.size(), test::In(signature),
                          signature.size()),
            CKR_OK);
}

void User::VerifyThroughCryptoApi() const {
  EXPECT_TRUE(CryptVerifySignatureA(HashOf(context, message), reversed_signature_.data(),
                                    reversed_signature_.size(), exchange_key, nullptr, 0));
}

test::KeyHandle User::ImportSessionKey(ALG_ID algorithm, ByteView value) const {
  // A SIMPLEBLOB is this 8-byte header, the algorithm of the wrapping key, then the wrapped key
  // with its least significant byte first: 8 + 4 + 128 = 140 bytes for RSA-1024.
  const PUBLICKEYSTRUC header = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, algorithm};
  ByteWriter blob;
  blob.Put(BytesOf(header)).U32Le(CALG_RSA_KEYX).Put(Reversed(ReferenceEncrypt(key, value)));
  return Import(context, blob.View(), exchange_key);
}

}  // namespace qx::bench
