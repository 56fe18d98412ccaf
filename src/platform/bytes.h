// Byte buffers and views, and the small conversions that every layer shares.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qx {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

// Overwrites memory in a way that the optimiser cannot remove.
inline void Wipe(MutableByteView bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Wipes every block that it frees, also those that a growing vector leaves behind.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  explicit WipingAllocator(const WipingAllocator<U>& /*other*/) {}

  T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, size_t count) {
    OPENSSL_cleanse(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }

  bool operator==(const WipingAllocator&) const = default;
};

// For PINs, key bytes and whatever may contain them.
using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The text together with its terminating NUL.
inline ByteView AsBytesWithNul(const std::string& text) {
  return AsBytes({text.c_str(), text.size() + 1});
}

inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The text before the first NUL, or all of it when there is none.
inline std::string_view TextUpToNul(ByteView bytes) {
  const std::string_view text = AsText(bytes);
  return text.substr(0, text.find('\0'));
}

// The memory of a number or a packed record.
template <typename T>
ByteView BytesOf(const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

template <typename T>
MutableByteView MutableBytesOf(T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  return {reinterpret_cast<uint8_t*>(&value), sizeof value};
}

inline bool SameBytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// Fills a fixed PKCS#11 text field. A text that is too long leaves the field as it was.
inline bool CopyBlankPadded(MutableByteView field, std::string_view text) {
  if (text.size() > field.size()) return false;
  std::fill(std::ranges::copy(text, field.begin()).out, field.end(), ' ');
  return true;
}

// Two upper-case digits per byte.
inline std::string BytesToHex(ByteView bytes) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Turns a big-endian number (PKCS#11) into a little-endian one (CryptoAPI, the card) and back.
inline void ReverseBytes(MutableByteView bytes) { std::ranges::reverse(bytes); }

inline SecureBytes Reversed(ByteView bytes) { return {bytes.rbegin(), bytes.rend()}; }

inline ByteView WithoutLeadingZeros(ByteView number) {
  return {std::ranges::find_if(number, [](uint8_t byte) { return byte != 0; }), number.end()};
}

}  // namespace qx
