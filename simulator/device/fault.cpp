#include "simulator/device/fault.h"

#include <random>

#include "simulator/chip/command.h"

namespace qx::sim {
namespace {

constexpr size_t kStatusSize = 2;

void ResizeData(Bytes& answer, size_t length) {
  const Bytes status(answer.end() - kStatusSize, answer.end());
  answer.resize(answer.size() - kStatusSize);
  answer.resize(length, 0xA5);
  answer.insert(answer.end(), status.begin(), status.end());
}

// Never to no bytes at all, which a host cannot tell from a token that is still working.
void GarbleOnce(Bytes& answer, std::minstd_rand& random) {
  const auto below = [&](size_t limit) { return random() % limit; };
  const auto scramble = [&](MutableByteView bytes) {
    std::ranges::generate(bytes, [&] { return static_cast<uint8_t>(random() >> 8); });
  };
  constexpr size_t kLongerThanAnyAnswer = 300;

  switch (below(5)) {
    case 0:
      answer[below(answer.size())] ^= static_cast<uint8_t>(1 + below(255));
      break;
    case 1:
      scramble(MutableByteView(answer).first(answer.size() - kStatusSize));
      break;
    case 2:
      scramble(MutableByteView(answer).last(kStatusSize));
      break;
    case 3:
      ResizeData(answer, below(kLongerThanAnyAnswer));
      break;
    default:
      answer.resize(1 + below(answer.size() - 1));
  }
}

}  // namespace

Fault Refuse(uint16_t status) { return AnswerWith(Response(status).Encode()); }

Fault AnswerWith(Bytes answer) {
  return {.execute = false,
          .alter_answer = [chosen = std::move(answer)](Bytes& bytes) { bytes = chosen; }};
}

Fault NeverAnswer() { return AnswerWith({}); }

Fault ResizeAnswer(size_t data_length) {
  return AlterAnswer([data_length](Bytes& answer) { ResizeData(answer, data_length); });
}

Fault AlterAnswer(std::function<void(Bytes& answer)> alter) {
  return {.alter_answer = std::move(alter)};
}

Fault Garble(uint32_t seed) {
  std::seed_seq spread{seed};  // Neighbouring seeds would otherwise begin alike.
  return AlterAnswer(
      [random = std::minstd_rand(spread)](Bytes& answer) mutable { GarbleOnce(answer, random); });
}

Fault AlterReports(std::function<void(Report& report)> alter) {
  return {.alter_report = std::move(alter)};
}

Fault NotReady(size_t polls) { return {.not_ready_polls = polls}; }

Fault Pull(PullMoment moment, Announce announce) {
  return {.pull = moment, .announce_pull = announce != Announce::kNever};
}

}  // namespace qx::sim
