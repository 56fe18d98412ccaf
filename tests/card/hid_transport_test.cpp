/*
 * Sends commands to a simulated token over HID and checks when the transport waits, gives up or
 * takes over. The fixture opens transport_ on the token's path before each test, and GetChallenge
 * sends one fixed command through it. Faults are injected into token_ just before the exchange
 * they are meant for. The last test needs a second process, since only a holder that dies can
 * leave the device locked.
 */
#include "card/hid_transport.h"

#include "card/card_fixture.h"
#include "support/child_process.h"

namespace qx::test {
namespace {

using testing::ElementsAreArray;
using testing::Optional;
using testing::SizeIs;

class Transport : public CardFixture {
 protected:
  void SetUp() override { ASSERT_EQ(transport_.Open(), CKR_OK); }

  std::optional<SecureBytes> GetChallenge(DWORD timeout_ms = kPatienceMs) {
    return transport_.HidExchange(FromHex("00 84 00 00 08"), kMaxReplySize, timeout_ms);
  }

  HidTransport transport_{token_.Path()};
};

TEST_F(Transport, OpensOnlyADeviceThatIsThere) {
  EXPECT_EQ(transport_.Open(), CKR_OK);
  EXPECT_EQ(HidTransport("").Open(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(HidTransport(token_.Path()).Lock(), CKR_CANT_LOCK);
  token_.Unplug();
  EXPECT_EQ(HidTransport(token_.Path()).Open(), CKR_DEVICE_ERROR);
  EXPECT_FALSE(GetChallenge());
}

TEST_F(Transport, WaitsForASlowCardButNotForASilentOne) {
  token_.Inject({}, sim::NeverAnswer());
  EXPECT_FALSE(GetChallenge(/*timeout_ms=*/50));
  // A card that keeps sending, but never gets to the end.
  token_.Inject({}, sim::AlterReports([](sim::Report& report) { report[6] = 0; }));
  EXPECT_FALSE(GetChallenge(/*timeout_ms=*/50));

  token_.Inject({}, sim::NotReady(20));
  EXPECT_THAT(GetChallenge(), Optional(SizeIs(10)));
}

TEST_F(Transport, FetchesAWaitingResponseButNotForEver) {
  // 61 10 announces 16 waiting bytes, fetched with a command that ends in 10. The fetched answer
  // begins with 61 02, but its status is the final 90 00, so this must not cause another fetch.
  token_.Inject({}, sim::AnswerWith(FromHex("61 10")));
  token_.Inject({.ins = sim::Ins::kGetResponse}, sim::AnswerWith(FromHex("61 02 90 00")));
  EXPECT_THAT(GetChallenge(), Optional(ElementsAreArray(FromHex("61 02 90 00"))));
  EXPECT_EQ(token_.Log().back().command, FromHex("00 C0 00 00 10"));

  token_.Inject({.times = sim::kAlways}, sim::AnswerWith(FromHex("61 10")));
  EXPECT_FALSE(GetChallenge());
}

const ChildRole kDeviceHolder("device-holder", [](const ChildArguments& arguments) {
  HidTransport transport(arguments[0]);
  ASSERT_EQ(transport.Open(), CKR_OK);
  ASSERT_EQ(transport.Lock(), CKR_OK);
  WriteLineToParent("locked");
  ReadLineFromParent();
});

TEST_F(Transport, TakesTheDeviceOverFromAProcessThatDiedHoldingIt) {
  ChildProcess child(kDeviceHolder, {token_.Path()});
  ASSERT_EQ(child.ReadLine(), "locked");
  // Shows that the child really holds the device, or the exchange after the kill would prove
  // nothing.
  ASSERT_EQ(WaitFor(CreateDeviceMutex(token_.Path()).Get(), {.timeout_ms = 0}),
            PlatformResult::kUnavailable);
  child.Kill();
  EXPECT_THAT(GetChallenge(), Optional(SizeIs(10)));
}

}  // namespace
}  // namespace qx::test
