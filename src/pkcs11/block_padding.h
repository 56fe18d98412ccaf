// PKCS#5 padding for block ciphers.
#pragma once

#include <optional>

#include "platform/bytes.h"

namespace qx {

// Fills `block` behind its first `used` bytes; `used` is less than its size.
void PadBlock(MutableByteView block, size_t used);

// The length of `data` without its padding, going by the last byte alone; nothing if that is bad.
[[nodiscard]] std::optional<size_t> UnpadBlock(ByteView data, size_t block_size);

}  // namespace qx
