// The block cipher modes written out over a single-block function, and data to feed them.
#pragma once

#include <functional>

#include "platform/bytes.h"

namespace qx::test {

using BlockFunction = std::function<Bytes(ByteView block)>;

// No two neighbouring blocks are alike.
inline Bytes Pattern(size_t length, uint8_t seed = 1) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 37 + i / 7);
  return bytes;
}

inline Bytes WithPadding(Bytes data, size_t block_size) {
  const size_t count = block_size - data.size() % block_size;
  data.resize(data.size() + count, static_cast<uint8_t>(count));
  return data;
}

// CBC, or ECB when there is no IV.
inline Bytes EncryptBlocks(const BlockFunction& encrypt, size_t block_size, Bytes iv, Bytes data) {
  for (size_t at = 0; at < data.size(); at += block_size) {
    const MutableByteView block = MutableByteView(data).subspan(at, block_size);
    for (size_t i = 0; i < iv.size(); ++i) block[i] ^= iv[i];
    std::ranges::copy(encrypt(block), block.begin());
    if (!iv.empty()) iv.assign(block.begin(), block.end());
  }
  return data;
}

}  // namespace qx::test
