// A token that answers slowly, or a slot that another process holds, may hold up the work on that
// token, and nothing else: the threads that carry events between processes never read a card, and
// a process that starts meanwhile starts at once.

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "platform/shared_block.h"
#include "simulator/hid_token.h"
#include "support/busy_peers.h"
#include "support/peer.h"
#include "support/timed_step.h"

namespace qx::test {
namespace {

using std::chrono::milliseconds;
using Slots = std::vector<CK_SLOT_ID>;

// Reading a token that has just arrived takes this many answers, some ten seconds.
constexpr milliseconds kSlowAnswer{1000};
// A step that sends a notice, which each process takes at once.
constexpr milliseconds kNoticeLimit{1000};
constexpr milliseconds kFormatLimit{5000};
// A removal may wait for the one command that the watcher sends to a token that has just arrived.
constexpr milliseconds kRemovalLimit = milliseconds(1000) + kSlowAnswer;
constexpr milliseconds kStartLimit{2000};
// Just under the time that the watcher gives an arriving token for its customer code.
constexpr milliseconds kJustInTime{1800};
// The watcher reads arrivals for one such time at most, and the removal is then told at once.
constexpr milliseconds kRemovalBehindArrivalsLimit = milliseconds(2000) + kNoticeLimit;

constexpr CK_SLOT_ID kFirstSlot = 1;  // The other process is logged in to it.
constexpr CK_SLOT_ID kSecondSlot = 2;
constexpr CK_SLOT_ID kSlowSlot = 3;
constexpr std::string_view kNewPin = "a new PIN";

// What a slot reports, in the order reported: "+2" for an arrival in slot 2, "-1" for a removal.
std::string TokenChanges(const std::vector<Event>& events) {
  std::string text;
  for (const Event& event : events) {
    if (event.code != SLOT_EVENT_TOKEN_INSERTED && event.code != SLOT_EVENT_TOKEN_REMOVED) continue;
    if (!text.empty()) text += ' ';
    text += (event.code == SLOT_EVENT_TOKEN_INSERTED ? '+' : '-') + std::to_string(event.slot);
  }
  return text;
}

class SlowToken;

struct Case {
  const char* name;
  void (*run)(SlowToken& machine);
};

void PrintTo(const Case& slow, std::ostream* out) { *out << slow.name; }

// This process watches the bus. Another one is logged in to the first slot.
class SlowToken : public testing::TestWithParam<Case>, public Pkcs11Client {
 public:
  Slots OthersSlots() {
    return other->Run([](Pkcs11Client& client) { return client.SlotsWithToken(); });
  }

  bool OtherReports(CK_SLOT_ID changed) { return ComesToReport(*other, changed); }

  // Whether the shared table shows a token in the slot, by its record's present byte.
  bool TableShows(CK_SLOT_ID reader) {
    constexpr size_t kRecordsOffset = 4;
    constexpr size_t kRecordSize = 348;
    constexpr size_t kPresentOffset = 4;
    return table.Data()[kRecordsOffset + (reader - 1) * kRecordSize + kPresentOffset] != 0;
  }

  // Plugs the slow token in, and returns once this process has read it and the other process has
  // begun to, which takes it as long again.
  void PlugSlowTokenAndRead() {
    slow.Plug(sim::Announce::kNoWait);
    ASSERT_TRUE(WaitUntil([&] { return p11->C_GetTokenInfo(kSlowSlot, &info) == CKR_OK; }));
    const size_t read_here = slow.Count();
    ASSERT_TRUE(WaitUntil([&] { return slow.Count() > read_here; }));
  }

  // The steps of the case did not wait for the other process to finish reading the slow token,
  // which goes on answering its commands, and is then ready for use there.
  void ExpectOtherStillReadsTheSlowToken() {
    const size_t commands_after_steps = slow.Count();
    Sleep(static_cast<DWORD>(2 * kSlowAnswer.count()));
    EXPECT_GT(slow.Count(), commands_after_steps) << "the other process had finished reading";
    EXPECT_TRUE(WaitUntil([&] {
      return other->Run([](Pkcs11Client& client) {
        CK_TOKEN_INFO slow_info{};
        return client.p11->C_GetTokenInfo(kSlowSlot, &slow_info);
      }) == CKR_OK;
    }));
  }

  // What this process's aux queue holds, and what the other's does.
  std::vector<Event> OwnEvents() {
    std::vector<Event> events;
    while (const std::optional<Event> event = PollEvent()) events.push_back(*event);
    return events;
  }
  std::vector<Event> OthersEvents() {
    std::vector<Event> events;
    while (true) {
      const Event event =
          other->Run([](Pkcs11Client& client) { return client.PollEvent().value_or(Event{}); });
      if (event.code == 0) return events;
      events.push_back(event);
    }
  }

  sim::HidToken first{0};
  sim::HidToken second{1};
  sim::HidToken slow{2};
  sim::HidToken spare{3};
  SharedBlock table;
  CK_TOKEN_INFO info{};
  std::optional<Peer> other;
  std::future<CK_RV> formatting;

 protected:
  void SetUp() override {
    slow.SetLatency(kSlowAnswer);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    (void)PollEvent();  // From now on the vendor queue collects events.
    ASSERT_TRUE(WaitUntil([&] { return sim::WatcherPid() == GetCurrentProcessId(); }));
    ASSERT_EQ(table.Open(kEdition.guid + std::string("_slotmgr"), false), PlatformResult::kOk);
    first.Plug();
    second.Plug();
    ASSERT_TRUE(WaitUntil([&] { return SlotsWithToken() == Slots{kFirstSlot, kSecondSlot}; }));

    other.emplace();
    ASSERT_TRUE(WaitUntil([&] { return OthersSlots() == Slots{kFirstSlot, kSecondSlot}; }));
    other->Run([](Pkcs11Client& client) {
      client.slot = kFirstSlot;
      client.OpenSession();
      client.Login();
    });
  }

  void TearDown() override {
    for (const CK_SLOT_ID id : {kFirstSlot, kSecondSlot, kSlowSlot}) p11->C_CloseAllSessions(id);
    while (p11->C_Finalize(nullptr) == CKR_OK) {
    }
  }
};

struct Cases {
  // While the other process reads the slow token, it hears every notice at once.
  static void NoticesReachAProcessThatReadsASlowToken(SlowToken& machine) {
    machine.PlugSlowTokenAndRead();
    machine.slot = kFirstSlot;
    machine.OpenSession();
    machine.Login();
    Within(kNoticeLimit, "PIN changed on slot 1",
           [&] { EXPECT_EQ(machine.SetPin(sim::kUserPin, kNewPin), CKR_OK); });
    EXPECT_TRUE(WaitUntil([&] {
      return machine.other->Run([](Pkcs11Client& client) { return client.State(); }) ==
             CKS_RW_PUBLIC_SESSION;
    }));
    Within(kNoticeLimit, "token pulled from slot 2", [&] { machine.second.Unplug(); });
    EXPECT_TRUE(machine.OtherReports(kSecondSlot));
    EXPECT_EQ(machine.OthersSlots(), Slots{kFirstSlot});  // It is still reading the slow token.
    machine.ExpectOtherStillReadsTheSlowToken();
  }

  static void FormattingGoesOnBesideASlowToken(SlowToken& machine) {
    machine.PlugSlowTokenAndRead();
    ExpectFormatsWithin(machine, kFirstSlot, kFormatLimit, machine.other, machine.formatting);
    if (!testing::Test::HasFailure()) machine.ExpectOtherStillReadsTheSlowToken();
  }

  // The watcher reads no more of an arriving token than its customer code.
  static void RemovalIsNotHeldUpByASlowArrival(SlowToken& machine) {
    machine.slow.Plug(sim::Announce::kNoWait);
    machine.second.Unplug(sim::Announce::kNoWait);
    Within(kRemovalLimit, "removal in the table",
           [&] { EXPECT_TRUE(WaitUntil([&] { return !machine.TableShows(kSecondSlot); })); });
    EXPECT_GE(machine.slow.Count(), 1U) << "the removal was handled before the arrival";
    EXPECT_TRUE(machine.TableShows(kSlowSlot));
    Within(kRemovalLimit, "removal in the other process", [&] {
      EXPECT_TRUE(WaitUntil([&] { return machine.OthersSlots() == Slots{kFirstSlot}; }));
    });
    EXPECT_EQ(machine.SlotsWithToken(), Slots{kFirstSlot});  // It is still reading the slow token.
    EXPECT_TRUE(machine.OtherReports(kSecondSlot));
  }

  // Two tokens that each answer just in time do not hold a removal up behind both of them.
  static void RemovalIsNotHeldUpBySeveralSlowArrivals(SlowToken& machine) {
    machine.slow.SetLatency(kJustInTime);
    machine.spare.SetLatency(kJustInTime);
    machine.slow.Plug(sim::Announce::kNoWait);
    machine.spare.Plug(sim::Announce::kNoWait);
    machine.second.Unplug(sim::Announce::kNoWait);
    Within(kRemovalBehindArrivalsLimit, "removal in the other process", [&] {
      EXPECT_TRUE(
          WaitUntil([&] { return std::ranges::count(machine.OthersSlots(), kSecondSlot) == 0; }));
    });
    EXPECT_GE(machine.slow.Count(), 1U) << "the removal was handled before the arrivals";
    EXPECT_GE(machine.spare.Count(), 1U) << "the removal was handled before the second arrival";
    EXPECT_TRUE(machine.OtherReports(kSecondSlot));
  }

  // A process that starts while slot 1 is held lists its token, and connects it once it may.
  static void StartUpDoesNotWaitForAHeldSlot(SlowToken& /*machine*/) {
    Peer holder;
    HoldInPeer(holder, kFirstSlot);
    Peer late(Peer::Unstarted{});
    Within(kStartLimit, "start-up beside a held slot", [&] {
      EXPECT_EQ(late.Run([](Pkcs11Client& client) {
        EXPECT_EQ(client.p11->C_Initialize(nullptr), CKR_OK);
        return client.SlotsWithToken();
      }),
                (Slots{kFirstSlot, kSecondSlot}));
    });
    ReleaseInPeer(holder);
    late.Run([](Pkcs11Client& client) {
      client.slot = kFirstSlot;
      client.OpenSession();
      client.Login();
      EXPECT_EQ(client.TryCreate(DataTemplate("late note") + Attrs{{CKA_PRIVATE, true}}), CKR_OK);
    });
  }

  // Slot 1 is held. Token A arrives there, and token B in slot 2, whose notice makes the other
  // process catch up with slot 1. Then A leaves, and C takes its place. The watcher accepted A, so
  // every process reports its stay, although none could connect it.
  static void EveryProcessReportsASlotsChangesInOneOrder(SlowToken& machine) {
    machine.first.Unplug();
    machine.second.Unplug();
    // Both processes have reported both removals, and report nothing more of them.
    std::vector<Event> own;
    std::vector<Event> others;
    ASSERT_TRUE(WaitUntil([&] {
      std::ranges::copy(machine.OwnEvents(), std::back_inserter(own));
      std::ranges::copy(machine.OthersEvents(), std::back_inserter(others));
      const auto both_gone = [](const std::vector<Event>& events) {
        const std::string changes = TokenChanges(events);
        return changes.ends_with("-1 -2") || changes.ends_with("-2 -1");
      };
      return both_gone(own) && both_gone(others);
    }));
    own.clear();
    others.clear();

    Peer holder;
    HoldInPeer(holder, kFirstSlot);
    machine.first.Plug();
    ASSERT_TRUE(machine.TableShows(kFirstSlot));
    machine.second.Plug();
    ASSERT_TRUE(WaitUntil([&] { return machine.OthersSlots() == Slots{kSecondSlot}; }));
    machine.first.Unplug();
    ASSERT_FALSE(machine.TableShows(kFirstSlot));
    machine.spare.Plug();
    ASSERT_TRUE(machine.TableShows(kFirstSlot));
    ReleaseInPeer(holder);

    const Slots both = {kFirstSlot, kSecondSlot};
    ASSERT_TRUE(WaitUntil([&] { return machine.SlotsWithToken() == both; }));
    ASSERT_TRUE(WaitUntil([&] { return machine.OthersSlots() == both; }));
    EXPECT_TRUE(WaitUntil([&] {
      for (const Event& event : machine.OwnEvents()) own.push_back(event);
      for (const Event& event : machine.OthersEvents()) others.push_back(event);
      return TokenChanges(own) == "+2 +1 -1 +1" && TokenChanges(others) == "+2 +1 -1 +1";
    }));
    // No late second arrival of the same token.
    Sleep(1000);
    for (const Event& event : machine.OthersEvents()) others.push_back(event);
    EXPECT_EQ(TokenChanges(own), "+2 +1 -1 +1");
    EXPECT_EQ(TokenChanges(others), "+2 +1 -1 +1");
  }
};

constexpr std::array kCases = {
    Case{"NoticesReachAProcessThatReadsASlowToken", Cases::NoticesReachAProcessThatReadsASlowToken},
    Case{"FormattingGoesOnBesideASlowToken", Cases::FormattingGoesOnBesideASlowToken},
    Case{"RemovalIsNotHeldUpByASlowArrival", Cases::RemovalIsNotHeldUpByASlowArrival},
    Case{"RemovalIsNotHeldUpBySeveralSlowArrivals", Cases::RemovalIsNotHeldUpBySeveralSlowArrivals},
    Case{"StartUpDoesNotWaitForAHeldSlot", Cases::StartUpDoesNotWaitForAHeldSlot},
    Case{"EveryProcessReportsASlotsChangesInOneOrder",
         Cases::EveryProcessReportsASlotsChangesInOneOrder},
};

TEST_P(SlowToken, HoldsUpOnlyItsOwnSlot) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(, SlowToken, testing::ValuesIn(kCases), testing::PrintToStringParamName());

}  // namespace
}  // namespace qx::test
