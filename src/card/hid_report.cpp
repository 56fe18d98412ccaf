#include "card/hid_report.h"

#include <algorithm>

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

namespace qx {

void EncodeReport(ByteView message, size_t offset, HidFeatureReport& report) {
  const ByteView chunk =
      message.subspan(offset, std::min(kReportChunkSize, message.size() - offset));
  ByteWriter writer;
  writer.U8(0)
      .U16Be(static_cast<uint16_t>(message.size()))
      .U16Be(static_cast<uint16_t>(offset))
      .U16Be(static_cast<uint16_t>(chunk.size()))
      .Put(chunk)
      .Fill(kReportChunkSize - chunk.size(), 0);
  std::ranges::copy(writer.View(), report.begin());
}

ReplyAssembler::Progress ReplyAssembler::Add(const HidFeatureReport& report) {
  ByteReader reader(report);
  reader.Skip(1);
  const size_t total = reader.U16Be();
  if (total == 0) return Progress::kNotReady;

  const size_t offset = reader.U16Be();
  const ByteView chunk = reader.Take(reader.U16Be());
  const size_t end = offset + chunk.size();
  if (!reader.Ok() || end > total || total > capacity_) return Progress::kMalformed;

  // A chunk may come twice. After a gap, or a change of length, the reply would hold bytes that
  // the card never sent.
  if (reply_.empty()) reply_.resize(total);
  if (total != reply_.size() || offset > received_) return Progress::kMalformed;

  std::ranges::copy(chunk, MutableByteView(reply_).subspan(offset).begin());
  received_ = std::max(received_, end);
  return end == total ? Progress::kComplete : Progress::kIncomplete;
}

}  // namespace qx
