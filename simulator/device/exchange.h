// One line of a token's log: a command and its answer, as they crossed the bus.
#pragma once

#include "platform/byte_reader.h"
#include "simulator/chip/iso7816.h"

namespace qx::sim {

struct Exchange {
  Bytes command;
  Bytes answer;       // Data and status word. Just 61 xx when the data wait for GET RESPONSE.
  uint16_t file = 0;  // The EF that was selected when the command came, or 0.

  [[nodiscard]] Ins Instruction() const {
    return Ins{command.size() > 1 ? command[1] : uint8_t{0}};
  }

  // For READ BINARY and UPDATE BINARY, the offset.
  [[nodiscard]] uint16_t P1P2() const {
    ByteReader reader(command);
    reader.Skip(2);
    return reader.U16Be();
  }

  // Lc, or Le when the command has no data.
  [[nodiscard]] size_t Length() const { return command.size() > 4 ? command[4] : 0; }

  [[nodiscard]] uint16_t Status() const {
    return answer.size() < 2 ? 0 : ByteReader(ByteView(answer).last(2)).U16Be();
  }
};

}  // namespace qx::sim
