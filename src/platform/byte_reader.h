// The one checked reader for bytes that come from outside: a caller, the card, shared memory.
//
// A read past the end yields zero or an empty view and fails the reader for good, so a parser can
// read a whole structure and ask Ok() once.
#pragma once

#include <cstring>

#include "platform/bytes.h"

namespace qx {

class ByteReader {
 public:
  explicit ByteReader(ByteView bytes) : rest_(bytes) {}

  [[nodiscard]] bool Ok() const { return ok_; }
  [[nodiscard]] bool AtEnd() const { return rest_.empty(); }
  [[nodiscard]] size_t Remaining() const { return rest_.size(); }

  ByteView Take(size_t count) {
    if (count > rest_.size()) {
      ok_ = false;
      rest_ = {};
      return {};
    }
    const ByteView taken = rest_.first(count);
    rest_ = rest_.subspan(count);
    return taken;
  }

  ByteView TakeRest() { return Take(rest_.size()); }
  void Skip(size_t count) { Take(count); }

  // A packed record or a number, in the machine's own (little-endian) layout.
  template <typename T>
  T Read() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    const ByteView bytes = Take(sizeof value);
    if (!bytes.empty()) std::memcpy(&value, bytes.data(), sizeof value);
    return value;
  }

  uint8_t U8() { return Read<uint8_t>(); }
  uint16_t U16Le() { return Read<uint16_t>(); }
  uint32_t U32Le() { return Read<uint32_t>(); }
  uint16_t U16Be() { return __builtin_bswap16(Read<uint16_t>()); }

 private:
  ByteView rest_;
  bool ok_ = true;
};

}  // namespace qx
