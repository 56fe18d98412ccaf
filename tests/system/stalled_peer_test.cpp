// Another process that uses the tokens does not run for a while, as one stopped in a debugger,
// starved or paged out would not, and so misses the notices sent meanwhile. A format must neither
// wait long for it nor leave it logged in, and what concerns one token leaves its login to the
// other alone.

#include <chrono>
#include <future>
#include <map>

#include "platform/shared_block.h"
#include "support/peer.h"
#include "support/pkcs11_test.h"
#include "support/suspension.h"
#include "support/timed_step.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr CK_SLOT_ID kChanged = 1;
constexpr CK_SLOT_ID kOther = 2;

// From the moment that the peer runs again, which lets go of the token's caches when it wakes.
constexpr milliseconds kFormatLimitOnceResumed = 5s;
// From the format's start, beside a process that never lets go: the format's bound, the time-out
// of its last notice, which that process does not take either, and a margin for a loaded machine.
constexpr milliseconds kFormatLimitBesideStalledPeer = 10s + 2s + 8s;

// In the peer: its session on each slot.
std::map<CK_SLOT_ID, CK_SESSION_HANDLE> peers_sessions;

// This process watches the bus and changes the token in slot 1. The peer is logged in to it and to
// the token in slot 2, and has the caches of both open.
class StalledPeer : public Pkcs11Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Pkcs11Test::SetUp());
    ASSERT_EQ(PlugIn(other_token_), kOther);
    peer_.emplace();
    peer_->Run([](Pkcs11Client& client) {
      for (const CK_SLOT_ID id : {kOther, kChanged}) {
        client.slot = id;
        peers_sessions[id] = client.OpenSession();
        client.Login();
        EXPECT_THAT(client.Find(), testing::IsEmpty());
      }
    });
  }

  void TearDown() override {
    peer_.reset();
    p11->C_CloseAllSessions(kOther);
    Pkcs11Test::TearDown();
  }

  [[nodiscard]] DWORD PeersPid() { return peer_->Process().Pid(); }

  [[nodiscard]] CK_STATE PeersState(CK_SLOT_ID id) {
    return peer_->Run(
        [](Pkcs11Client& client, CK_SLOT_ID of) {
          client.session = peers_sessions.at(of);
          return client.State();
        },
        id);
  }

  // A notice that concerns the other token, and so tells the peer nothing of the first.
  void ChangeOtherToken() {
    const CK_SESSION_HANDLE own = session;
    slot = kOther;
    OpenSession();
    Create(DataTemplate("news of the other token"));
    slot = kChanged;
    session = own;
  }

  // Whether the next notice of any process has gone out.
  class ChannelWatch {
   public:
    ChannelWatch() {
      EXPECT_EQ(channel_.Open(kEdition.guid + std::string("_process_notify"), false),
                PlatformResult::kOk);
    }
    [[nodiscard]] bool HasMoved() const { return channel_.Sequence() != sequence_; }

   private:
    SharedBlock channel_;
    uint32_t sequence_ = channel_.Sequence();
  };

  sim::HidToken other_token_{1};
  std::optional<Peer> peer_;
};

struct FormatCase {
  const char* name;
  bool another_notice;  // Is sent after the format's, while the peer is suspended.
  std::optional<milliseconds> resumed_after;  // After that; never, without one.
};

void PrintTo(const FormatCase& format, std::ostream* out) { *out << format.name; }

class FormatBesideStalledPeer : public StalledPeer,
                                public testing::WithParamInterface<FormatCase> {};

// A format holds the token until every process has let go of its caches.
TEST_P(FormatBesideStalledPeer, WaitsForItOnlyWhileItCouldNotRunAndLogsItOut) {
  const FormatCase& format = GetParam();
  const std::string label_before(AsText(TokenInfo().label));
  ASSERT_EQ(p11->C_CloseAllSessions(kChanged), CKR_OK);

  Suspension suspension = Suspension::OfProcess(PeersPid());
  ASSERT_GT(suspension.Count(), 0U);
  const ChannelWatch watch;
  const auto start = std::chrono::steady_clock::now();
  std::future<CK_RV> formatting = std::async(
      std::launch::async, [&] { return vendor->AuxFormatToken(kChanged, &kFreshFormat); });
  ASSERT_TRUE(WaitUntil([&] { return watch.HasMoved(); }));  // The format's notice is out.
  if (format.another_notice) ChangeOtherToken();

  if (format.resumed_after) {
    Sleep(static_cast<DWORD>(format.resumed_after->count()));
    suspension.Resume();
    Within(kFormatLimitOnceResumed, "format once the peer runs",
           [&] { (void)formatting.wait_for(kFormatLimitOnceResumed); });
  } else {
    (void)formatting.wait_until(start + kFormatLimitBesideStalledPeer);
  }
  if (formatting.wait_for(0ms) != std::future_status::ready) {
    peer_.reset();  // So that the format can end.
    FAIL() << "the format waits for the stalled peer";
  }
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("format ended after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, kFormatLimitBesideStalledPeer);

  if (format.resumed_after) {
    EXPECT_EQ(formatting.get(), CKR_OK);
    EXPECT_EQ(AsText(TokenInfo().label).substr(0, 6), "Fresh ");
  } else {
    EXPECT_EQ(formatting.get(), CKR_CANT_LOCK);
    EXPECT_EQ(AsText(TokenInfo().label), label_before);
    suspension.Resume();
  }
  // A format that has begun logs every other process out, whether it ends well or not.
  EXPECT_EQ(PeersState(kChanged), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(PeersState(kOther), CKS_RW_USER_FUNCTIONS);
}

const FormatCase kFormatCases[] = {
    {"PeerResumed", false, 2500ms},
    {"PeerResumedAfterAnotherNotice", true, 1500ms},
    {"PeerNeverResumed", true, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(, FormatBesideStalledPeer, testing::ValuesIn(kFormatCases),
                         testing::PrintToStringParamName());

using HandOverBesideStalledPeer = StalledPeer;

TEST_F(HandOverBesideStalledPeer, OfOneTokenKeepsTheLoginToTheOther) {
  TimedSuspension stall(Suspension::OfProcess(PeersPid()), 2500ms);
  constexpr std::string_view kNewPin = "new owner's";
  LoginSo();
  ASSERT_EQ(p11->C_InitPIN(session, In(kNewPin), kNewPin.size()), CKR_OK);
  Logout();
  ChangeOtherToken();
  std::printf("peer stalled for %lld ms\n", stall.End().count());

  EXPECT_EQ(PeersState(kChanged), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(PeersState(kOther), CKS_RW_USER_FUNCTIONS);
  peer_->Run([](Pkcs11Client& client) {
    client.session = peers_sessions.at(kOther);
    EXPECT_EQ(client.TryCreate(DataTemplate("mine") + Attrs{{CKA_PRIVATE, true}}), CKR_OK);
  });
}

}  // namespace
}  // namespace qx::test
