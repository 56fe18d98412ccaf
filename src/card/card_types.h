// The vocabulary that the card shares with the layers above it.
#pragma once

#include <cstdint>
#include <map>

#include "platform/bytes.h"

namespace qx {

enum class CardFileIndex : uint8_t { kDirectory = 0, kPublicArea = 1, kPrivateArea = 2 };

enum class Area : uint8_t { kPublic, kPrivate };

constexpr CardFileIndex FileOf(Area area) {
  return area == Area::kPublic ? CardFileIndex::kPublicArea : CardFileIndex::kPrivateArea;
}

constexpr size_t IndexOf(CardFileIndex file) { return static_cast<size_t>(file); }
constexpr size_t IndexOf(Area area) { return static_cast<size_t>(area); }

// A record is known by where it starts in its area.
using RecordOffset = uint16_t;
using Records = std::map<RecordOffset, SecureBytes>;

// Both numbers are big-endian.
struct RsaPublicNumbers {
  Bytes modulus;
  Bytes exponent;
};

}  // namespace qx
