// The mechanisms that encrypt and decrypt, and their parameters.
#pragma once

#include <array>

#include "token/objects/cipher.h"

namespace qx {

enum class CipherMode : uint8_t { kRsa, kStream, kEcb, kCbc, kCbcPad };

struct CipherMechanism {
  CK_MECHANISM_TYPE type;
  CK_KEY_TYPE key_type;
  CipherMode mode;

  [[nodiscard]] bool IsChained() const {
    return mode == CipherMode::kCbc || mode == CipherMode::kCbcPad;
  }
  [[nodiscard]] bool IsVendor() const {
    return key_type == CKK_VENDOR_SSF33 || key_type == CKK_VENDOR_SCB2;
  }
  // Of a symmetric cipher; 1 for a stream.
  [[nodiscard]] size_t BlockSize() const {
    if (mode == CipherMode::kStream) return 1;
    return IsVendor() ? kVendorBlockSize : kHostBlockSize;
  }
  // The type under which a card would list it. Padding is the host's affair.
  [[nodiscard]] CK_MECHANISM_TYPE TypeWithoutPadding() const;
};

// Has room for a block of any cipher.
using Iv = std::array<uint8_t, kVendorBlockSize>;

// A caller's CK_MECHANISM, checked and copied.
struct CipherSettings {
  CipherMechanism mechanism{};
  CipherDirection direction{};
  Iv iv{};
  uint32_t rc2_effective_bits = 0;
};

[[nodiscard]] CK_RV ReadCipherSettings(const CK_MECHANISM& given, CipherDirection direction,
                                       CipherSettings& settings);

}  // namespace qx
