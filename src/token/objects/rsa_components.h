// The eight numbers of an RSA key pair, big-endian, on their way between libcrypto, key blobs and
// PKCS#11 attributes.
#pragma once

#include <openssl/types.h>

#include <optional>

#include "token/objects/attribute_list.h"

namespace qx {

struct RsaComponents {
  SecureBytes modulus;
  SecureBytes public_exponent;
  SecureBytes private_exponent;
  SecureBytes prime1;
  SecureBytes prime2;
  SecureBytes exponent1;
  SecureBytes exponent2;
  SecureBytes coefficient;

  // Nothing unless `key` is an RSA key.
  [[nodiscard]] static std::optional<RsaComponents> From(const EVP_PKEY& key);
  // A new key pair, made on the host.
  [[nodiscard]] static std::optional<RsaComponents> Generate(uint32_t bits, ByteView exponent);

  // CKA_MODULUS and CKA_PUBLIC_EXPONENT.
  void AddPublicTo(AttributeList& list) const;
  // All eight, in the order of their attribute types.
  void AddAllTo(AttributeList& list) const;
};

}  // namespace qx
