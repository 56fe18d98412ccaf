// A command as the chip's handlers see it, and what they answer.
#pragma once

#include "platform/bytes.h"
#include "simulator/chip/iso7816.h"

namespace qx::sim {

struct Command {
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  uint8_t length = 0;  // The fifth byte.
  Bytes data;          // With secure messaging taken off.

  [[nodiscard]] uint16_t P1P2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
};

struct Response {
  // Implicit, because most handlers answer a bare status word.
  Response(uint16_t status_word) : status(status_word) {}
  explicit Response(ByteView bytes) : data(bytes.begin(), bytes.end()) {}

  [[nodiscard]] Bytes Encode() const {
    Bytes bytes = data;
    bytes.push_back(static_cast<uint8_t>(status >> 8));
    bytes.push_back(static_cast<uint8_t>(status));
    return bytes;
  }

  Bytes data;
  uint16_t status = sw::kOk;
};

}  // namespace qx::sim
