// The chip's RSA arithmetic. Numbers are big-endian.
#pragma once

#include <optional>

#include "platform/bytes.h"

namespace qx::sim {

// The public exponent is 65537.
struct RsaKey {
  Bytes modulus;
  Bytes private_exponent;
};

size_t BitLength(ByteView number);

RsaKey GenerateRsaKey(size_t bits);

// As long as the input. Nothing when the input is not below the modulus.
std::optional<Bytes> ModularPower(ByteView input, ByteView exponent, ByteView modulus);

}  // namespace qx::sim
