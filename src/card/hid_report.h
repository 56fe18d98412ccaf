// How a message is cut into HID feature reports and put together again. No lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

namespace qx {

inline constexpr size_t kReportChunkSize = 58;

// The report id 0; the length of the whole message, the chunk's offset in it and the chunk's
// length, 16 bits each and big-endian; then the chunk, padded with zeros.
using HidFeatureReport = std::array<uint8_t, 7 + kReportChunkSize>;

// Fills `report` with the chunk of `message` that starts at `offset`.
void EncodeReport(ByteView message, size_t offset, HidFeatureReport& report);

// Collects the reports of one reply.
class ReplyAssembler {
 public:
  enum class Progress : uint8_t { kNotReady, kIncomplete, kComplete, kMalformed };

  // A reply longer than `capacity` counts as malformed.
  explicit ReplyAssembler(size_t capacity) : capacity_(capacity) {}

  [[nodiscard]] Progress Add(const HidFeatureReport& report);
  [[nodiscard]] const SecureBytes& Reply() const { return reply_; }

 private:
  size_t capacity_;
  SecureBytes reply_;
  size_t received_ = 0;
};

}  // namespace qx
