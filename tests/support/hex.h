// Bytes written out by hand.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace qx {

// FromHex("00 A4 0000"). White space is ignored; anything else that is not a pair of digits throws.
inline Bytes FromHex(std::string_view text) {
  std::string digits(text);
  std::erase_if(digits, [](char c) { return c == ' ' || c == '\n'; });
  if (digits.size() % 2 != 0 ||
      digits.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
    throw std::invalid_argument("not hexadecimal: " + digits);
  }
  Bytes bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace qx
