// The record at the start of the directory file that makes a card a token, and the token
// information that follows from it. No state, no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "card/card_files.h"
#include "card/card_types.h"
#include "platform/cryptoki.h"
#include "platform/edition_profile.h"

namespace qx {

using TokenLabel = std::array<uint8_t, 32>;  // Padded with blanks.
using TokenSerial = std::array<uint8_t, 16>;

// Offsets and lengths within an area have 16 bits.
constexpr bool IsValidAreaSize(size_t size) { return size >= 1 && size <= UINT16_MAX; }

#pragma pack(push, 1)
struct CardHeader {
  std::array<char, 4> tag;
  CK_VERSION format_version;
  CustomerCode customer_code;
  TokenLabel label;
  std::array<uint8_t, 16> model;
  TokenSerial serial;
  uint32_t flags;
  uint32_t max_pin_length;
  uint32_t min_pin_length;
  uint32_t public_area_size;
  uint32_t private_area_size;
  uint8_t public_entry_count;  // The two counts are written but never read.
  uint8_t private_entry_count;
  uint8_t key_pair_count;
  uint8_t header_byte;
  std::array<uint8_t, 4> reserved1;
  CK_VERSION hardware_version;
  CK_VERSION firmware_version;
  std::array<uint8_t, 8> reserved2;

  [[nodiscard]] size_t AreaSize(Area area) const {
    return area == Area::kPublic ? public_area_size : private_area_size;
  }
  [[nodiscard]] bool HasValidAreaSizes() const {
    return IsValidAreaSize(public_area_size) && IsValidAreaSize(private_area_size);
  }
  [[nodiscard]] bool IsOfThisEdition() const;

  [[nodiscard]] std::string LabelText() const;
  [[nodiscard]] std::string SerialText() const;
};
#pragma pack(pop)
static_assert(sizeof(CardHeader) == 114);

// Reads `text` up to its NUL or its 32nd character: PKCS#11 callers do not terminate a label.
[[nodiscard]] TokenLabel MakeTokenLabel(const char* text);
[[nodiscard]] TokenSerial MakeTokenSerial(const ChipSerial& serial);

// The header of a newly formatted token.
[[nodiscard]] CardHeader BuildTokenHeader(const FormatParams& params, const ChipSerial& serial);

// Everything but the free memory, which the header does not know.
[[nodiscard]] CK_TOKEN_INFO BuildTokenInfo(const CardHeader& header);

}  // namespace qx
