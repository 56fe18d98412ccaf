// The chip's RSA arithmetic. Numbers are big-endian.
#pragma once

#include <array>
#include <optional>

#include "platform/bytes.h"

namespace qx::sim {

inline constexpr std::array<uint8_t, 3> kPublicExponent = {0x01, 0x00, 0x01};

// A key with the exponent above.
struct RsaKey {
  Bytes modulus;
  Bytes private_exponent;
};

size_t BitLength(ByteView number);

RsaKey GenerateRsaKey(size_t bits);

// As long as the input. Nothing when the input is not below the modulus.
std::optional<Bytes> ModularPower(ByteView input, ByteView exponent, ByteView modulus);

}  // namespace qx::sim
