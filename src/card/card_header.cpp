#include "card/card_header.h"

#include <algorithm>

#include "card/directory.h"

namespace qx {
namespace {

constexpr std::array<char, 4> kTag = {'Q', 'X', 'F', 'S'};
constexpr CK_VERSION kVersion = {1, 0};

}  // namespace

bool CardHeader::IsOfThisEdition() const {
  return tag == kTag && customer_code == kEdition.customer_code && HasValidAreaSizes();
}

std::string CardHeader::LabelText() const {
  const std::string_view text = AsText(label);
  return std::string(text.substr(0, text.find_last_not_of(' ') + 1));
}

std::string CardHeader::SerialText() const { return std::string(TextUpToNul(serial)); }

TokenLabel MakeTokenLabel(const char* text) {
  TokenLabel label{};
  size_t length = 0;
  while (length < label.size() && text[length] != '\0') ++length;
  CopyBlankPadded(label, {text, length});
  return label;
}

TokenSerial MakeTokenSerial(const ChipSerial& serial) {
  TokenSerial text{};
  CopyBlankPadded(text, BytesToHex(serial));
  return text;
}

CardHeader BuildTokenHeader(const FormatParams& params, const ChipSerial& serial) {
  CardHeader header = {
      .tag = kTag,
      .format_version = kVersion,
      .customer_code = kEdition.customer_code,
      .label = MakeTokenLabel(params.label),
      .serial = MakeTokenSerial(serial),
      .flags = CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_TO_BE_CHANGED,
      .max_pin_length = 16,
      .min_pin_length = 4,
      .public_area_size = static_cast<uint32_t>(params.public_area_size),
      .private_area_size = static_cast<uint32_t>(params.private_area_size),
      .public_entry_count = kPublicEntryCount,
      .private_entry_count = kPrivateEntryCount,
      .key_pair_count = params.key_pair_count,
      .header_byte = params.header_byte,
      .hardware_version = kVersion,
      .firmware_version = kVersion,
  };
  CopyBlankPadded(header.model, "HalvikZalt");
  return header;
}

CK_TOKEN_INFO BuildTokenInfo(const CardHeader& header) {
  CK_TOKEN_INFO info{};
  std::ranges::copy(header.label, info.label);
  CopyBlankPadded(info.manufacturerID, kEdition.manufacturer);
  std::ranges::copy(header.model, info.model);
  std::ranges::copy(header.serial, info.serialNumber);
  info.flags = header.flags | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  info.ulMaxPinLen = header.max_pin_length;
  info.ulMinPinLen = header.min_pin_length;
  info.ulTotalPublicMemory = header.public_area_size;
  info.ulTotalPrivateMemory = header.private_area_size;
  info.hardwareVersion = header.hardware_version;
  info.firmwareVersion = header.firmware_version;
  return info;
}

}  // namespace qx
