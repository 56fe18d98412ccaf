// The input is taken as the feature reports of a hostile device, and then as a message to be sent.
#include "card/apdu.h"
#include "card/hid_report.h"
#include "fuzz/fuzzer.h"
#include "platform/byte_reader.h"

namespace qx::fuzz {
namespace {

using enum ReplyAssembler::Progress;

// A reply is complete only when the device has sent every byte of it.
void ReceiveReports(ByteView input) {
  ReplyAssembler assembler(kMaxReplySize);
  std::vector<int> sent(kMaxReplySize, -1);
  for (ByteReader reports(input); !reports.AtEnd();) {
    const auto report = reports.Read<HidFeatureReport>();
    const ReplyAssembler::Progress progress = assembler.Add(report);
    if (progress == kMalformed) return;
    if (progress == kNotReady) continue;

    ByteReader fields(ByteView(report).subspan(1));
    const size_t total = fields.U16Be();
    size_t offset = fields.U16Be();
    for (const uint8_t byte : fields.Take(fields.U16Be())) sent.at(offset++) = byte;
    REQUIRE(fields.Ok() && total <= kMaxReplySize);
    if (progress == kComplete) {
      sent.resize(total);
      REQUIRE(std::ranges::equal(assembler.Reply(), sent));
      return;
    }
  }
}

void SendAndReceive(ByteView message) {
  ReplyAssembler assembler(message.size());
  for (size_t offset = 0; offset < message.size(); offset += kReportChunkSize) {
    HidFeatureReport report{};
    EncodeReport(message, offset, report);
    const bool is_last = message.size() - offset <= kReportChunkSize;
    REQUIRE(assembler.Add(report) == (is_last ? kComplete : kIncomplete));
  }
  REQUIRE(SameBytes(assembler.Reply(), message));
}

}  // namespace

void Fuzz(ByteView input) {
  ReceiveReports(input);
  SendAndReceive(input);
}

}  // namespace qx::fuzz
