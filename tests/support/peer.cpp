#include "support/peer.h"

#include "support/hex.h"

namespace qx::test {
namespace {

// A procedure travels as its distance from the start of the program, which may lie elsewhere in the
// other process.
uintptr_t ProgramBase() { return reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)); }

int FailureCount() {
  return testing::UnitTest::GetInstance()->ad_hoc_test_result().total_part_count();
}

const ChildRole kPeerRole("pkcs11 peer", [](const ChildArguments& /*arguments*/) {
  Pkcs11Client client;
  while (const auto line = ReadLineFromParent()) {
    const Bytes bytes = FromHex(*line);
    ByteReader request(bytes);
    auto* procedure = reinterpret_cast<Peer::Procedure*>(ProgramBase() + request.U32Le());
    const int failures = FailureCount();
    ByteWriter answer;
    procedure(client, request, answer);
    answer.U8(FailureCount() == failures ? 1 : 0);
    fflush(stdout);
    WriteLineToParent(BytesToHex(answer.View()));
  }
});

}  // namespace

const ChildRole& Peer::Role() { return kPeerRole; }

Peer::Peer(DWORD patience_ms, const ChildEnvironment& environment)
    : patience_ms_(patience_ms), process_(kPeerRole, {}, environment) {
  Run([](Pkcs11Client& client) {
    EXPECT_EQ(client.p11->C_Initialize(nullptr), CKR_OK);
    client.PollEvent();
  });
}

std::optional<Event> Peer::NextEvent() {
  std::optional<Event> event;
  static_cast<void>(WaitUntil([&] {
    const Event polled =
        Run([](Pkcs11Client& client) { return client.PollEvent().value_or(Event{}); });
    if (polled.code != 0) event = polled;
    return event.has_value();
  }));
  return event;
}

std::vector<Event> Peer::EventsUntil(CK_ULONG code) {
  std::vector<Event> events;
  while (const auto event = NextEvent()) {
    events.push_back(*event);
    if (event->code == code) return events;
  }
  ADD_FAILURE() << "the peer saw no event " << code;
  return events;
}

Bytes Peer::Call(Procedure* procedure, ByteView request) {
  ByteWriter line;
  line.U32Le(reinterpret_cast<uintptr_t>(procedure) - ProgramBase()).Put(request);
  process_.WriteLine(BytesToHex(line.View()));
  const std::optional<std::string> reply = process_.ReadLine(patience_ms_);
  if (!reply) throw std::runtime_error(process_.Wait(0) ? "the peer has died" : "the peer hangs");
  Bytes answer = FromHex(*reply);
  EXPECT_EQ(answer.back(), 1) << "an expectation failed in the peer";
  answer.pop_back();
  return answer;
}

}  // namespace qx::test
