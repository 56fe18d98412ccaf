// All that a chip remembers without power. A plain value: copy it, compare it, edit it, store it.
#pragma once

#include <array>
#include <map>
#include <optional>

#include "platform/bytes.h"
#include "platform/edition_profile.h"
#include "simulator/chip/iso7816.h"

namespace qx::sim {

inline constexpr size_t kPinValueSize = 16;
inline constexpr uint8_t kMaxKeyFiles = 9;

struct DedicatedFile {
  Bytes name;
  Bytes key;  // Authorises creating files and records in it.

  bool operator==(const DedicatedFile&) const = default;
};

struct PinRecord {
  uint8_t max_tries = 0;
  uint8_t tries_left = 0;
  Bytes value;

  bool operator==(const PinRecord&) const = default;
};

// One half of a key file. The numbers are big-endian, and empty until a key is put there.
struct KeyRecord {
  Bytes public_exponent;
  Bytes number;  // The modulus in a public record, the private exponent in a private one.

  bool operator==(const KeyRecord&) const = default;
};

struct ChipMemory {
  std::array<uint8_t, 8> serial{};
  CustomerCode customer_code{};
  std::map<uint16_t, DedicatedFile> directories;
  std::map<uint16_t, Bytes> files;
  std::map<uint8_t, KeyRecord> public_keys;  // By key file id, which counts from 1.
  std::map<uint8_t, KeyRecord> private_keys;
  std::map<uint8_t, PinRecord> pins;  // By kUserPinId and kSoPinId.
  Bytes secure_messaging_key;

  bool operator==(const ChipMemory&) const = default;
};

// The contents of an image file.
Bytes EncodeImage(const ChipMemory& memory);
std::optional<ChipMemory> DecodeImage(ByteView image);

}  // namespace qx::sim
