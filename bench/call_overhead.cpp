// What short calls cost beyond their work and the slot's mutex, which each of them takes once.
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>

#include "bench/bare_mutex.h"
#include "bench/measurements.h"
#include "bench/timing.h"
#include "support/reference_crypto.h"

namespace qx::bench {
namespace {

void VerifyDirectly(RSA* key, ByteView message, ByteView signature) {
  // The one-call SHA1() would look its algorithm up each time, and flatter the DLL.
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, message.data(), message.size());
  SHA1_Final(digest.data(), &context);
  EXPECT_EQ(
      RSA_verify(NID_sha1, digest.data(), digest.size(), signature.data(), signature.size(), key),
      1);
}

// Creates public, then private objects until memory runs out for each kind. Any other error ends
// the loop as well, and then fails the expectation. The notes stay on the token.
void FillToken(const User& user) {
  for (const bool is_private : {false, true}) {
    const test::Attrs note = test::DataTemplate("note") + test::Attrs{{CKA_PRIVATE, is_private}};
    CK_RV rv = CKR_OK;
    while (rv == CKR_OK) rv = user.TryCreate(note);
    EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
  }
}

}  // namespace

void MeasureVerification(Table& table, const User& user) {
  const BareMutex mutex;
  // EVP_PKEY_get1_RSA takes a reference of its own, so the RSA key outlives the temporary EVP key
  // and must be freed here.
  const OpenSslPtr<RSA, RSA_free> key(EVP_PKEY_get1_RSA(ToEvpKey(user.key).get()));
  const auto add = [&](const char* name, size_t calls, const Work& work) {
    const auto directly = [&] {
      // Puts the locks of the calls on libcrypto's side, so that a ratio above 1 is what the DLL
      // adds: 1.2 is a fifth more time.
      mutex.LockAndUnlock(calls);
      VerifyDirectly(key.get(), user.message, user.signature);
    };
    table.AddRatio(name, TimeRatio(work, directly), AtMost(1.2));
  };
  // The same public key as a session object, so that its row can be held against that of the token
  // key.
  const CK_OBJECT_HANDLE session_key =
      user.Create(PublicKeyTemplate(user.key) + test::Attrs{{CKA_TOKEN, false}});

  table.StartSection("Time of an RSA-1024 verification, where libcrypto plus a lock per call is 1");
  add("token key, PKCS#11 (2 calls)", 2, [&] { user.VerifyThroughPkcs11(user.pair.public_key); });
  add("session key, PKCS#11 (2 calls)", 2, [&] { user.VerifyThroughPkcs11(session_key); });
  add("token key, CryptoAPI (4 calls, with the hash)", 4, [&] { user.VerifyThroughCryptoApi(); });
  EXPECT_EQ(user.Destroy(session_key), CKR_OK);
}

void MeasureAttributeRead(Table& table, const User& user) {
  // Must come before the search, so that Find returns the objects of a full token.
  FillToken(user);
  const test::Handles objects = user.Find({{CKA_TOKEN, true}});
  const auto read_labels = [&] {
    for (const CK_OBJECT_HANDLE object : objects) {
      std::array<char, 64> label{};
      // Built anew for each object, because C_GetAttributeValue overwrites the length with that of
      // the label.
      CK_ATTRIBUTE entry = {CKA_LABEL, label.data(), label.size()};
      EXPECT_EQ(user.p11->C_GetAttributeValue(user.session, object, &entry, 1), CKR_OK);
    }
  };
  const BareMutex mutex;
  // One lock for each object read, so the ratio holds per call whatever the number of objects.
  const auto only_lock = [&] { mutex.LockAndUnlock(objects.size()); };

  table.StartSection("Time of C_GetAttributeValue, where a bare lock and unlock is 1");
  table.AddRatio("full token (" + std::to_string(objects.size()) + " objects)",
                 TimeRatio(read_labels, only_lock), AtMost(1.3));
  // Cut to whole microseconds: 2.9 shows as 2.
  const auto microseconds = static_cast<int>(Microseconds([&] { mutex.LockAndUnlock(); }));
  table.AddRemark("a bare lock and unlock takes", std::to_string(microseconds) + " us");
}

}  // namespace qx::bench
