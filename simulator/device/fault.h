// What can go wrong with a command, and which commands it happens to:
//
//   token.Inject({.ins = Ins::kUpdateBinary, .skip = 1}, Refuse(sw::kMemoryFailure));
#pragma once

#include <array>
#include <functional>
#include <limits>
#include <optional>

#include "platform/bytes.h"
#include "simulator/chip/iso7816.h"

namespace qx::sim {

inline constexpr size_t kAlways = std::numeric_limits<size_t>::max();

// A HID feature report: id, total length, offset, chunk length, 58 bytes of the message.
using Report = std::array<uint8_t, 65>;

// How the window that watches the bus learns that a token came or went.
enum class Announce {
  kAndWait,  // Returns once the window has handled it, or has been busy for too long.
  kNoWait,
  kNever,
};

// Counts from the moment of injection. GET CHALLENGE and GET RESPONSE are commands like any other.
struct Trigger {
  std::optional<Ins> ins = std::nullopt;        // Only this instruction.
  std::optional<uint16_t> file = std::nullopt;  // Only while this EF is selected.
  size_t skip = 0;                              // Lets this many matching commands pass first.
  size_t times = 1;                             // Or kAlways.
};

enum class PullMoment { kAnswerLost, kAnswerDelivered };

struct Fault {
  bool execute = true;  // Otherwise the chip never sees the command.
  // Gets the data and the status word, before they are held back for GET RESPONSE.
  std::function<void(Bytes& answer)> alter_answer = nullptr;
  std::function<void(Report& report)> alter_report = nullptr;
  size_t not_ready_polls = 0;
  std::optional<PullMoment> pull = std::nullopt;
  bool announce_pull = true;
};

// The command is not executed, and is answered with this status word.
Fault Refuse(uint16_t status);
// The command is not executed, and is answered with these bytes, status word included.
Fault AnswerWith(Bytes answer);
// The command is not executed, and every poll says "not ready".
Fault NeverAnswer();

// With the remaining faults the command is executed.

// The data are cut or padded to this length; the status word stays.
Fault ResizeAnswer(size_t data_length);
Fault AlterAnswer(std::function<void(Bytes& answer)> alter);
// Flipped bytes, wrong lengths and wrong status words, the same ones for the same seed.
Fault Garble(uint32_t seed);
// Changes each report of the answer on its way out.
Fault AlterReports(std::function<void(Report& report)> alter);
Fault NotReady(size_t polls);
// The token is unplugged. Nobody waits for the announcement.
Fault Pull(PullMoment moment, Announce announce = Announce::kNoWait);

}  // namespace qx::sim
