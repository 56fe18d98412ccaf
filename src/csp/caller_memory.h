// For the arguments that CryptoAPI passes as a pointer without a length.
#pragma once

#include <optional>

#include "platform/bytes.h"

namespace qx {

// The `size` bytes at `start`, or nothing if reading them would fault.
[[nodiscard]] std::optional<ByteView> ReadableBytes(const uint8_t* start, size_t size);

}  // namespace qx
