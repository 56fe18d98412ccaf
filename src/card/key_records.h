// The records of the card's key file: halves of RSA key pairs, and PINs. No state, no lock.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/bytes.h"

namespace qx {

enum class KeyRecordKind : uint8_t {
  kPin = 0x0B,
  kPrivateKey = 0x22,
  kPublicKey = 0x2A,
};

inline constexpr uint8_t kExponentTag = 0x45;
inline constexpr uint8_t kPrivateExponentTag = 0x44;
inline constexpr uint8_t kModulusTag = 0x4E;
inline constexpr uint8_t kTwoLengthBytes = 0x82;

constexpr uint8_t KeyPairFileId(uint8_t index) { return static_cast<uint8_t>(index + 1); }

// `number` is the modulus of a public key or the private exponent of a private one. It and `e` are
// big-endian. Gives nothing for a key that is too large for the card.
[[nodiscard]] std::optional<SecureBytes> BuildRsaKeyRecord(KeyRecordKind kind, ByteView e,
                                                           ByteView number);

// The record starts with all of its tries left.
[[nodiscard]] SecureBytes BuildPinRecord(uint8_t max_tries, ByteView pin);

}  // namespace qx
