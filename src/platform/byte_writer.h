// Builds a command, a record or a blob piece by piece. Many of them carry secrets, so the buffer
// wipes itself.
#pragma once

#include <utility>

#include "platform/bytes.h"

namespace qx {

class ByteWriter {
 public:
  ByteWriter& Put(ByteView bytes) {
    const size_t end = bytes_.size();
    bytes_.resize(end + bytes.size());
    std::ranges::copy(bytes, MutableByteView(bytes_).subspan(end).begin());
    return *this;
  }

  ByteWriter& Fill(size_t count, uint8_t byte) {
    bytes_.resize(bytes_.size() + count, byte);
    return *this;
  }

  ByteWriter& U8(uint8_t value) { return Fill(1, value); }
  ByteWriter& U16Le(uint16_t value) { return Put(BytesOf(value)); }
  ByteWriter& U32Le(uint32_t value) { return Put(BytesOf(value)); }
  ByteWriter& U16Be(uint16_t value) { return U16Le(__builtin_bswap16(value)); }

  [[nodiscard]] ByteView View() const { return bytes_; }
  [[nodiscard]] SecureBytes Finish() { return std::move(bytes_); }

 private:
  SecureBytes bytes_;
};

}  // namespace qx
