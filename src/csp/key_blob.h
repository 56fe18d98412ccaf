// CryptoAPI's key blobs. Their numbers are little-endian; on this side they are big-endian, as in
// PKCS#11. No Windows header is involved, so that the parser can be fuzzed anywhere.
#pragma once

#include <optional>

#include "token/objects/rsa_components.h"

namespace qx {

enum class BlobType : uint8_t { kSimple = 1, kPublicKey = 6, kPrivateKey = 7 };

enum class BlobError : uint8_t {
  kNone,
  kNoHeader,
  kBadVersion,
  kBadType,
  kBadAlgorithm,
  kBadData,
};

struct KeyBlob {
  BlobType type = BlobType::kSimple;
  uint32_t algorithm = 0;   // An ALG_ID. That of a session key is not checked.
  SecureBytes wrapped_key;  // Of a simple blob.
  RsaComponents rsa;        // Of the other two, as far as they have them.
};

// Bytes behind the end of an RSA key are ignored.
[[nodiscard]] BlobError ParseKeyBlob(ByteView bytes, KeyBlob& blob);

[[nodiscard]] SecureBytes BuildSimpleBlob(uint32_t algorithm, ByteView wrapped_key);
// Nothing when the exponent needs more than 32 bits.
[[nodiscard]] std::optional<SecureBytes> BuildPublicKeyBlob(ByteView modulus, ByteView exponent);

}  // namespace qx
