#include "pkcs11/pkcs8.h"

#include <openssl/evp.h>

namespace qx {

std::optional<RsaComponents> DecodeRsaPrivateKey(const PKCS8_PRIV_KEY_INFO* info) {
  // The algorithm is looked at first. libcrypto computes the public half of some other keys as it
  // decodes them, which takes as long as a hostile file likes.
  const ASN1_OBJECT* algorithm = nullptr;
  if (info == nullptr || PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info) != 1 ||
      OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
    return std::nullopt;
  }
  const OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_PKCS82PKEY(info));
  const RSA* rsa = key != nullptr ? EVP_PKEY_get0_RSA(key.get()) : nullptr;
  // Neither a key blob nor a key object has room for a third prime.
  if (rsa == nullptr || RSA_get_multi_prime_extra_count(rsa) != 0) return std::nullopt;
  return RsaComponents::From(*key);
}

std::optional<RsaComponents> DecodeRsaPrivateKey(ByteView der) {
  const uint8_t* next = der.data();
  const PrivateKeyInfo info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &next, static_cast<long>(der.size())));
  return DecodeRsaPrivateKey(info.get());
}

}  // namespace qx
