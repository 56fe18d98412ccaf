// The eight numbers of an RSA key pair, big-endian, on their way between libcrypto, key blobs and
// PKCS#11 attributes.
#pragma once

#include <openssl/rsa.h>

#include <optional>

#include "platform/openssl.h"
#include "token/objects/attribute_list.h"

namespace qx {

class Obj_base;

using RsaPtr = OpenSslPtr<RSA, RSA_free>;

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
  // Those that are among the object's attributes.
  [[nodiscard]] static RsaComponents Of(const Obj_base& key);
  // A new key pair, made on the host.
  [[nodiscard]] static std::optional<RsaComponents> Generate(uint32_t bits, ByteView exponent);

  // Null without a modulus and a public exponent. Any of the other numbers may be missing.
  [[nodiscard]] RsaPtr ToLibcrypto() const;
  // Whether the numbers form a key pair of at most 4096 bits. A missing or wrong private exponent
  // is computed anew.
  [[nodiscard]] bool CheckOrRepair();

  // CKA_MODULUS and CKA_PUBLIC_EXPONENT.
  void AddPublicTo(AttributeList& list) const;
  // All eight, in the order of their attribute types.
  void AddAllTo(AttributeList& list) const;
};

}  // namespace qx
