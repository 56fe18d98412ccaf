// A keyed cipher, running in one direction. It belongs to one operation, so that operations which
// share a key cannot disturb each other. The caller holds the mutex of the key's slot.
#pragma once

#include <memory>

#include "platform/bytes.h"
#include "platform/cryptoki.h"
#include "token/objects/object_host.h"

namespace qx {

inline constexpr size_t kHostBlockSize = 8;
inline constexpr size_t kVendorBlockSize = 16;

enum class CipherDirection : uint8_t { kEncrypt, kDecrypt };

class Cipher {
 public:
  Cipher() = default;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  virtual ~Cipher() = default;

  // Works through whole blocks. `out` is as long as `in`, and either the same buffer or apart from
  // it. With an `iv` of one block the mode is CBC, and the IV is moved on; with none it is ECB.
  [[nodiscard]] virtual CK_RV Transform(ByteView in, MutableByteView out, MutableByteView iv) = 0;
};

struct CipherKeying {
  const ObjectHost& host;
  ByteView key;  // Of the cipher's own length; for RC2 and RC4, of any but 0.
  CipherDirection direction;
  uint32_t rc2_effective_bits;
};

// These run on the host (host_ciphers.cpp).
[[nodiscard]] std::unique_ptr<Cipher> MakeDesCipher(const CipherKeying& keying);
[[nodiscard]] std::unique_ptr<Cipher> MakeTripleDesCipher(const CipherKeying& keying);
[[nodiscard]] std::unique_ptr<Cipher> MakeRc2Cipher(const CipherKeying& keying);
[[nodiscard]] std::unique_ptr<Cipher> MakeRc4Cipher(const CipherKeying& keying);

// These run on the card (vendor_ciphers.cpp).
[[nodiscard]] std::unique_ptr<Cipher> MakeSsf33Cipher(const CipherKeying& keying);
[[nodiscard]] std::unique_ptr<Cipher> MakeScb2Cipher(const CipherKeying& keying);

}  // namespace qx
