// An application that has logged in to one token and works with its exchange key pair, through
// PKCS#11 and through CryptoAPI. A call that fails, or gives a wrong result, throws.
#pragma once

#include "simulator/hid_token.h"
#include "support/csp_client.h"
#include "support/pkcs11_client.h"

namespace qx::bench {

// Waits until the module has noticed, and gives the slot. Tokens must leave in reverse order.
CK_SLOT_ID PlugIn(sim::HidToken& token);

class User : public test::Pkcs11Client {
 public:
  // The module must be initialised. A token without the key pair is given it.
  explicit User(CK_SLOT_ID slot_id);

  void SignThroughPkcs11() const;
  void SignThroughCryptoApi() const;
  void DecryptThroughPkcs11() const;
  void DecryptThroughCryptoApi() const;
  void VerifyThroughPkcs11(CK_OBJECT_HANDLE public_key) const;
  void VerifyThroughCryptoApi() const;

  [[nodiscard]] test::KeyHandle ImportSessionKey(ALG_ID algorithm, ByteView value) const;

  const test::RsaKey key = test::TestKey();
  const Bytes message = test::ToBytes("I owe you one lunch.");
  const Bytes signature;
  const Bytes ciphertext;
  test::ContextHandle context;
  test::KeyHandle exchange_key;
  test::KeyPair pair;

 private:
  const Bytes reversed_signature_;
};

}  // namespace qx::bench
