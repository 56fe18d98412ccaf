// The few commands that the file system needs from a card. The caller holds the slot's mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "card/card_types.h"
#include "platform/bytes.h"
#include "platform/cryptoki.h"

namespace qx {

// The most that one READ BINARY or UPDATE BINARY carries. The chip performs a command wholly or
// not at all, so this is also the largest write that pulling the token cannot tear.
inline constexpr size_t kBinaryChunkSize = 232;

inline constexpr uint8_t kMaxKeyPairs = 9;

using ChipSerial = std::array<uint8_t, 8>;

constexpr uint16_t CardFileId(CardFileIndex file) {
  return static_cast<uint16_t>(0xA001 + IndexOf(file));
}

class CardFiles {
 public:
  [[nodiscard]] virtual CK_RV SelectApplication() = 0;
  [[nodiscard]] virtual CK_RV SelectFileSize(uint16_t file_id, size_t& size) = 0;
  // These two work on the selected file, chunk by chunk in ascending order.
  [[nodiscard]] virtual CK_RV ReadBinary(size_t offset, MutableByteView out) = 0;
  [[nodiscard]] virtual CK_RV UpdateBinary(size_t offset, ByteView data) = 0;
  [[nodiscard]] virtual CK_RV ReadChipSerial(ChipSerial& serial) = 0;

 protected:
  ~CardFiles() = default;
};

}  // namespace qx
