// The token's end of the HID transport: joins the host's feature reports into a command, and cuts
// the answer into reports. The caller serialises.
#pragma once

#include "simulator/device/fault.h"

namespace qx::sim {

class ReportChannel {
 public:
  enum class Received { kRefused, kPartial, kComplete };

  // A report at offset 0 drops whatever an earlier host left half sent or half read.
  [[nodiscard]] Received Receive(const Report& report);
  [[nodiscard]] const Bytes& Command() const { return command_; }

  void SetAnswer(Bytes answer);
  [[nodiscard]] bool HasAnswer() const { return answer_offset_ < answer_.size(); }
  // The next piece of the answer, which must exist.
  [[nodiscard]] Report NextReport();

 private:
  Bytes command_;
  size_t command_length_ = 0;
  Bytes answer_;
  size_t answer_offset_ = 0;
};

}  // namespace qx::sim
