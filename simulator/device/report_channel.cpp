#include "simulator/device/report_channel.h"

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

namespace qx::sim {
namespace {

constexpr size_t kChunkSize = 58;

}  // namespace

ReportChannel::Received ReportChannel::Receive(const Report& report) {
  ByteReader reader(report);
  const uint8_t id = reader.U8();
  const size_t total = reader.U16Be();
  const size_t offset = reader.U16Be();
  const ByteView chunk = reader.Take(reader.U16Be());
  const bool zero_filled = WithoutLeadingZeros(reader.TakeRest()).empty();

  SetAnswer({});
  if (offset == 0) {
    command_.clear();
    command_length_ = total;
  }
  if (id != 0 || !zero_filled || total != command_length_ || offset != command_.size() ||
      chunk.empty() || chunk.size() != std::min(kChunkSize, total - offset)) {
    *this = {};
    return Received::kRefused;
  }
  command_.insert(command_.end(), chunk.begin(), chunk.end());
  return command_.size() == total ? Received::kComplete : Received::kPartial;
}

void ReportChannel::SetAnswer(Bytes answer) {
  answer_ = std::move(answer);
  answer_offset_ = 0;
}

Report ReportChannel::NextReport() {
  const ByteView rest = ByteView(answer_).subspan(answer_offset_);
  const ByteView chunk = rest.first(std::min(kChunkSize, rest.size()));
  ByteWriter writer;
  writer.U8(0).U16Be(static_cast<uint16_t>(answer_.size()));
  writer.U16Be(static_cast<uint16_t>(answer_offset_));
  writer.U16Be(static_cast<uint16_t>(chunk.size())).Put(chunk);
  answer_offset_ += chunk.size();

  Report report{};
  std::ranges::copy(writer.View(), report.begin());
  return report;
}

}  // namespace qx::sim
