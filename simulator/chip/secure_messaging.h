// The chip's side of secure messaging. It is built on libcrypto's DES and shares nothing with the
// driver's, so that the two cannot be wrong together. Keys have 8 bytes (DES) or 16 (two-key 3DES).
#pragma once

#include <optional>

#include "platform/bytes.h"

namespace qx::sim {

inline constexpr size_t kChallengeSize = 8;
inline constexpr size_t kMacSize = 4;

// Whether the command ends in the ISO/IEC 9797-1 MAC of all its other bytes.
[[nodiscard]] bool HasValidMac(ByteView apdu, ByteView key, ByteView challenge);

// The data inside a cryptogram. Nothing when the length byte or the padding is wrong.
[[nodiscard]] std::optional<Bytes> DecryptCommandData(ByteView cryptogram, ByteView key);

}  // namespace qx::sim
