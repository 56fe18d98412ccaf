// New chips, each with a serial number of its own.
#pragma once

#include <string>

#include "simulator/chip/chip_memory.h"

namespace qx::sim {

inline constexpr std::string_view kUserPin = "12345678";
inline constexpr std::string_view kSoPin = "87654321";

struct FormatOptions {
  std::string label = "Demo";
  std::string user_pin{kUserPin};
  std::string so_pin{kSoPin};
  uint8_t user_tries = 10;
  uint8_t so_tries = 10;
  uint8_t key_files = 9;
  uint16_t public_size = 16384;
  uint16_t private_size = 8192;
  CustomerCode customer_code = kEdition.customer_code;
  bool foreign_df = false;  // Adds kForeignDf.
};

// As it leaves the factory: it carries this edition's customer code, and no file.
ChipMemory BlankChip();

// What formatting `chip` through the driver gives.
ChipMemory FormattedChip(const FormatOptions& options = {}, const ChipMemory& chip = BlankChip());

// The form in which a chip is given a PIN.
Bytes PinValue(std::string_view pin);

}  // namespace qx::sim
