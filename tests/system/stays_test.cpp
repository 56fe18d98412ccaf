// Every process reports the same arrivals and removals of a slot, each once and in order, whatever
// process reads the token first, and however the notices between the processes come: late, early
// or not at all. A token is reported and listed only once some process has found it ours.
//
// The shared table is the oracle: for each token that the reader gained it keeps whether anybody
// accepted it, and every process must come to report exactly those.

#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <random>
#include <thread>

#include "platform/named_mutex.h"
#include "platform/shared_block.h"
#include "simulator/hid_token.h"
#include "support/busy_peers.h"
#include "support/peer.h"
#include "support/thread_stall.h"

namespace qx::test {
namespace {

using std::chrono::milliseconds;

constexpr CK_SLOT_ID kSlot = 1;
constexpr milliseconds kSlowAnswer{150};
constexpr CustomerCode kForeignCode = {0xF0, 0x0E, 0x16, 0x4E};

// A reader's stays in the shared table, written out by hand: after the room for 11 records of 348
// bytes, 16 bytes for each reader, which begin with the number of its last stay and a bit for each
// of the last 32 stays that some process has accepted.
class TableLedger {
 public:
  explicit TableLedger(CK_SLOT_ID reader = kSlot) : reader_(reader) {
    EXPECT_EQ(table_.Open(kEdition.guid + std::string("_slotmgr"), false), PlatformResult::kOk);
  }

  [[nodiscard]] uint32_t Latest() const { return Number(0); }
  [[nodiscard]] bool IsAccepted(uint32_t stay) const { return (Number(4) >> (stay % 32) & 1) != 0; }
  // By the record's present byte.
  [[nodiscard]] bool ShowsToken() const { return table_.Data()[4 + (reader_ - 1) * 348 + 4] != 0; }
  [[nodiscard]] bool ShowsAcceptedToken() const { return ShowsToken() && IsAccepted(Latest()); }

  // What every process must have reported of the stays since `first`: "+-" for one that was
  // accepted and has ended, "+" for one that is accepted and goes on.
  [[nodiscard]] std::string ReportsSince(uint32_t first) const {
    std::string changes;
    for (uint32_t stay = first; stay <= Latest(); ++stay) {
      if (!IsAccepted(stay)) continue;
      changes += stay == Latest() && ShowsToken() ? "+" : "+-";
    }
    return changes;
  }

 private:
  [[nodiscard]] uint32_t Number(size_t offset) const {
    uint32_t number = 0;
    const size_t at = 3832 + (reader_ - 1) * 16 + offset;
    std::memcpy(&number, table_.Data().subspan(at, sizeof number).data(), sizeof number);
    return number;
  }

  CK_SLOT_ID reader_;
  SharedBlock table_;
};

// The slot's arrivals and removals in the order reported: "+" and "-".
std::string Changes(const std::vector<Event>& events) {
  std::string changes;
  for (const Event& event : events) {
    if (event.slot != kSlot) continue;
    if (event.code == SLOT_EVENT_TOKEN_INSERTED) changes += '+';
    if (event.code == SLOT_EVENT_TOKEN_REMOVED) changes += '-';
  }
  return changes;
}

std::vector<Event> TakeEvents(const Pkcs11Client& client) {
  std::vector<Event> events;
  while (const std::optional<Event> event = client.PollEvent()) events.push_back(*event);
  return events;
}

std::vector<CK_SLOT_ID> SlotsOf(Peer& peer) {
  return peer.Run([](Pkcs11Client& client) { return client.SlotsWithToken(); });
}

// In the peers.
std::optional<std::jthread> caller;
std::optional<ThreadStall> listener_stall;
DWORD listener = 0;
long long start_up_ms = 0;

// A peer that records which of its threads hears the others.
class Witness : public Peer {
 public:
  Witness() : Peer(Peer::Unstarted{}) {
    Run([](Pkcs11Client& client) {
      const size_t before = ThreadsBegun().size();
      EXPECT_EQ(client.p11->C_Initialize(nullptr), CKR_OK);
      listener = ModuleListener(ThreadsBegunSince(before));
      EXPECT_NE(listener, 0U);
      (void)client.PollEvent();  // From now on the vendor queue collects events.
    });
  }

  std::string& Changes() {
    changes_ += test::Changes(Run([](Pkcs11Client& client) { return TakeEvents(client); }));
    return changes_;
  }

  // Its listener stops taking notices, and every notice to it waits for the channel's time-out.
  void StallListener() {
    Run([](Pkcs11Client& /*client*/) { listener_stall.emplace(listener); });
  }
  void ResumeListener() {
    Run([](Pkcs11Client& /*client*/) { listener_stall.reset(); });
  }

  // A call on the slot, over and over, as long as the peer lives.
  void KeepCalling() {
    Run([](Pkcs11Client& client) {
      caller.emplace([&client](const std::stop_token& stop) {
        for (unsigned round = 0; !stop.stop_requested(); ++round) {
          CK_TOKEN_INFO info{};
          (void)client.p11->C_GetTokenInfo(kSlot, &info);
          CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
          if (round % 4 == 0 &&
              client.p11->C_OpenSession(kSlot, kReadOnly, nullptr, nullptr, &session) == CKR_OK) {
            (void)client.p11->C_CloseSession(session);
          }
          Sleep(round % 7);
        }
      });
    });
  }

 private:
  std::string changes_;
};

// This process watches the bus. One peer keeps calling into the slot, the other only listens.
class Stays : public testing::Test, public Pkcs11Client {
 protected:
  void SetUp() override {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    (void)PollEvent();
    ASSERT_TRUE(WaitUntil([&] { return sim::WatcherPid() == GetCurrentProcessId(); }));
    ledger_.emplace();
    if (WithWitnesses()) {
      witnesses_.emplace_back();
      witnesses_.emplace_back();
      witnesses_.front().KeepCalling();
    }
    first_stay_ = ledger_->Latest() + 1;
  }

  void TearDown() override {
    for (Witness& witness : witnesses_) {
      witness.Run([](Pkcs11Client& /*client*/) { caller.reset(); });
    }
    while (p11->C_Finalize(nullptr) == CKR_OK) {
    }
  }

  [[nodiscard]] virtual bool WithWitnesses() const { return true; }

  std::string& OwnChanges() {
    own_changes_ += Changes(TakeEvents(*this));
    return own_changes_;
  }

  // Once the slot has settled, every process has reported what the table tells of its stays, and
  // nothing more, even a while later.
  void ExpectAllReport(const std::string& expected) {
    EXPECT_EQ(ledger_->ReportsSince(first_stay_), expected);
    const auto all_report = [&] {
      return std::ranges::all_of(witnesses_,
                                 [&](Witness& witness) { return witness.Changes() == expected; }) &&
             OwnChanges() == expected;
    };
    EXPECT_TRUE(WaitUntil(all_report));
    Sleep(1000);
    EXPECT_EQ(OwnChanges(), expected) << "this process";
    for (Witness& witness : witnesses_) EXPECT_EQ(witness.Changes(), expected) << "a peer";
  }

  std::optional<TableLedger> ledger_;  // Once the table exists.
  uint32_t first_stay_ = 0;
  std::list<Witness> witnesses_;
  std::string own_changes_;
};

// --- A slow token, pulled after each of its first commands ---

// The watcher reads the customer code first, and accepts the token once it has it. So nobody
// reports one whose first answer was lost, and everybody reports the others, whoever was reading
// them when they went.
void PullAfterEachOfTheFirstCommands(sim::PullMoment moment, std::string& expected) {
  sim::HidToken slow(0);
  slow.SetLatency(kSlowAnswer);
  for (size_t command = 1; command <= 16; ++command) {
    SCOPED_TRACE(command);
    slow.ClearFaults();
    slow.Inject({.skip = command - 1}, sim::Pull(moment));
    slow.Plug(sim::Announce::kNoWait);
    ASSERT_TRUE(WaitUntil([&] { return !slow.IsPlugged(); }));
    ASSERT_TRUE(sim::WaitForAnnouncements());
    if (command > 1 || moment == sim::PullMoment::kAnswerDelivered) expected += "+-";
  }
}

class SlowTokenPulledWithItsAnswerOnTheWay : public Stays {};
class SlowTokenPulledOnceItHasAnswered : public Stays {};

TEST_F(SlowTokenPulledWithItsAnswerOnTheWay, IsReportedAlikeEverywhere) {
  std::string expected;
  ASSERT_NO_FATAL_FAILURE(PullAfterEachOfTheFirstCommands(sim::PullMoment::kAnswerLost, expected));
  ExpectAllReport(expected);
}

TEST_F(SlowTokenPulledOnceItHasAnswered, IsReportedAlikeEverywhere) {
  std::string expected;
  ASSERT_NO_FATAL_FAILURE(
      PullAfterEachOfTheFirstCommands(sim::PullMoment::kAnswerDelivered, expected));
  ExpectAllReport(expected);
}

// --- Random re-plugs ---

class RandomReplugs : public Stays {};

// Quick and slow tokens, one that answers only after the watcher has given up on it, and one of
// another customer, each plugged in for a random while.
TEST_F(RandomReplugs, AreReportedAlikeEverywhere) {
  std::array<sim::HidToken, 4> tokens = {
      sim::HidToken(0), sim::HidToken(1), sim::HidToken(2),
      sim::HidToken(3, sim::FormattedChip({.customer_code = kForeignCode}))};
  tokens[1].SetLatency(kSlowAnswer);
  tokens[2].SetLatency(milliseconds(2500));
  tokens[3].SetLatency(milliseconds(300));
  const unsigned seed = GetTickCount();
  std::printf("seed %u\n", seed);
  std::minstd_rand random(seed);
  for (int round = 0; round < 12; ++round) {
    sim::HidToken& token = tokens.at(random() % tokens.size());
    token.Plug(sim::Announce::kNoWait);
    Sleep(random() % 2000);
    token.Unplug();
  }
  ASSERT_TRUE(sim::WaitForAnnouncements());
  const std::string expected = ledger_->ReportsSince(first_stay_);
  EXPECT_FALSE(expected.empty());
  ExpectAllReport(expected);
}

// --- A process that is slow to take notices ---

class LateNotices;

struct LateCase {
  const char* name;
  void (*disturb)(LateNotices& machine);
  const char* expected;  // After the token's first arrival.
};

void PrintTo(const LateCase& late, std::ostream* out) { *out << late.name; }

// One more peer, whose listener is held up, and another that can hold the slot.
class LateNotices : public Stays, public testing::WithParamInterface<LateCase> {
 public:
  void Hold() { HoldInPeer(*holder, kSlot); }
  void Release() { ReleaseInPeer(*holder); }
  void Pull() { token.Unplug(); }
  void PlugBack() { token.Plug(); }

  void DisturbAndExpectEachStayOnce() {
    GetParam().disturb(*this);
    late->ResumeListener();
    ExpectAllReport(GetParam().expected);
  }

  sim::HidToken token{0};
  sim::HidToken other{1};
  std::optional<Peer> holder;
  Witness* late = nullptr;

 protected:
  void SetUp() override {
    Stays::SetUp();
    holder.emplace();
    late = &witnesses_.emplace_back();
    token.SetLatency(milliseconds(300));
    token.Plug();
    ASSERT_TRUE(WaitUntil([&] { return SlotsOf(*late) == std::vector<CK_SLOT_ID>{kSlot}; }));
    late->StallListener();
  }
};

constexpr std::array kLateCases = {
    // The others report "-+-", and the late one reported "-+-+-".
    LateCase{"PhantomPair",
             [](LateNotices& machine) {
               machine.Hold();
               machine.Pull();
               machine.PlugBack();
               machine.Pull();
               machine.Release();
             },
             "+-+-"},
    // The late one reported "-+-++".
    LateCase{"TwoArrivals",
             [](LateNotices& machine) {
               machine.Hold();
               machine.Pull();
               machine.PlugBack();
               machine.Pull();
               machine.PlugBack();
               machine.Release();
             },
             "+-+-+"},
};

// A call of the late process finds the token gone before its listener hears of it, and another
// token comes and goes.
constexpr std::array kCallCases = {
    // The late one reported "--+-".
    LateCase{"DuplicateRemoval",
             [](LateNotices& machine) {
               machine.Pull();
               machine.late->Run([](Pkcs11Client& client) {
                 CK_TOKEN_INFO info{};
                 EXPECT_EQ(client.p11->C_GetTokenInfo(kSlot, &info), CKR_TOKEN_NOT_PRESENT);
               });
               machine.other.Plug();
               machine.other.Unplug();
             },
             "+-+-"},
    // The same, with the listener held up only while the call is made, so that the notice of the
    // removal comes just after the call has found the token gone.
    LateCase{"DuplicateRemovalAfterAShortStall",
             [](LateNotices& machine) {
               machine.token.Unplug(sim::Announce::kNoWait);
               machine.late->Run([](Pkcs11Client& client) {
                 CK_TOKEN_INFO info{};
                 (void)client.p11->C_GetTokenInfo(kSlot, &info);
                 listener_stall.reset();
               });
               machine.other.Plug();
               machine.other.Unplug();
             },
             "+-+-"},
};

TEST_P(LateNotices, LeaveEveryProcessReportingEachStayOnce) { DisturbAndExpectEachStayOnce(); }

INSTANTIATE_TEST_SUITE_P(, LateNotices, testing::ValuesIn(kLateCases),
                         testing::PrintToStringParamName());

class LateNoticesBesideACall : public LateNotices {};

TEST_P(LateNoticesBesideACall, LeaveEveryProcessReportingEachStayOnce) {
  DisturbAndExpectEachStayOnce();
}

INSTANTIATE_TEST_SUITE_P(, LateNoticesBesideACall, testing::ValuesIn(kCallCases),
                         testing::PrintToStringParamName());

// --- Another customer's token ---

class ForeignSlowToken : public Stays {};

// The watcher gives up waiting for its customer code, so the token is in the table until its
// follower has read it, which takes as long again.
TEST_F(ForeignSlowToken, PulledBeforeItIsJudgedIsSeenByNobody) {
  sim::HidToken foreign(0, sim::FormattedChip({.customer_code = kForeignCode}));
  foreign.SetLatency(milliseconds(4000));
  foreign.Plug(sim::Announce::kNoWait);
  ASSERT_TRUE(WaitUntil([&] { return ledger_->ShowsToken(); }));
  witnesses_.emplace_back();  // Started meanwhile.
  for (Witness& witness : witnesses_) EXPECT_EQ(SlotsOf(witness), std::vector<CK_SLOT_ID>{});
  EXPECT_EQ(SlotsWithToken(), std::vector<CK_SLOT_ID>{});
  ASSERT_FALSE(ledger_->IsAccepted(ledger_->Latest()));
  foreign.Unplug();
  ASSERT_FALSE(ledger_->IsAccepted(ledger_->Latest())) << "it answered before it was pulled";
  ExpectAllReport("");
  for (Witness& witness : witnesses_) EXPECT_EQ(SlotsOf(witness), std::vector<CK_SLOT_ID>{});
}

// --- Start-up beside tokens that answer late or not at all ---

struct BrokenToken {
  const char* name;
  size_t port;
  void (*break_it)(sim::HidToken& token);
  bool listed;  // What the table shows by the time that the programs start.
};

constexpr std::array kBrokenTokens = {
    BrokenToken{"AnswersAfterThreeSeconds", 0,
                [](sim::HidToken& token) { token.SetLatency(milliseconds(3000)); }, true},
    BrokenToken{"GoesMuteAfterItsFirstAnswer", 1,
                [](sim::HidToken& token) {
                  token.Inject({.skip = 1, .times = sim::kAlways}, sim::NeverAnswer());
                },
                true},
    BrokenToken{
        "Mute", 2,
        [](sim::HidToken& token) { token.Inject({.times = sim::kAlways}, sim::NeverAnswer()); },
        false},
};

// Only the watcher, so that nobody else reads the tokens meanwhile.
class StartUp : public Stays {
 protected:
  [[nodiscard]] bool WithWitnesses() const override { return false; }
};

// The slots that the table shows with a token that some process has accepted.
std::vector<CK_SLOT_ID> AcceptedInTable() {
  std::vector<CK_SLOT_ID> accepted;
  for (CK_SLOT_ID slot = 1; slot <= 4; ++slot) {
    if (TableLedger(slot).ShowsAcceptedToken()) accepted.push_back(slot);
  }
  return accepted;
}

// Whether no other thread holds the slot's mutex now.
bool IsSlotFree(CK_SLOT_ID slot) {
  NamedMutex mutex;
  if (mutex.Open(kEdition.guid + ("_slot_" + std::to_string(slot) + "_mtx")) !=
          PlatformResult::kOk ||
      mutex.Lock({.timeout_ms = 0}) != PlatformResult::kOk) {
    return false;
  }
  mutex.Unlock();
  return true;
}

// Each reads no token, and lists at once what the table shows, even where the slot is free to read
// the token: the watcher has given up on the mute one.
TEST_F(StartUp, BesideSlowAndMuteTokensTakesNoTime) {
  std::list<sim::HidToken> tokens;
  std::vector<CK_SLOT_ID> listed;
  for (const BrokenToken& broken : kBrokenTokens) {
    sim::HidToken& token = tokens.emplace_back(broken.port);
    broken.break_it(token);
    token.Plug(sim::Announce::kNoWait);
    ASSERT_TRUE(sim::WaitForAnnouncements());
    if (broken.listed) listed.push_back(tokens.size());
  }
  // Each token that answers at all has given its customer code to the watcher or to its follower,
  // and the mute one has been asked for it.
  ASSERT_TRUE(WaitUntil([&] { return AcceptedInTable() == listed; }));
  ASSERT_TRUE(WaitUntil([&] { return tokens.back().Count() >= 1; }));
  ASSERT_TRUE(TableLedger(3).ShowsToken());
  ASSERT_TRUE(WaitUntil([&] { return IsSlotFree(3); }));

  constexpr int kPrograms = 3;
  std::vector<std::future<void>> starts;
  starts.reserve(kPrograms);
  for (int program = 0; program < kPrograms; ++program) {
    starts.push_back(std::async(std::launch::async, [&listed] {
      Peer starting(Peer::Unstarted{});
      EXPECT_EQ(starting.Run([](Pkcs11Client& client) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(client.p11->C_Initialize(nullptr), CKR_OK);
        std::vector<CK_SLOT_ID> slots = client.SlotsWithToken();
        start_up_ms =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin)
                .count();
        return slots;
      }),
                listed);
      const long long taken_ms = starting.Run([](Pkcs11Client& /*client*/) { return start_up_ms; });
      std::printf("C_Initialize and C_GetSlotList %5lld ms\n", taken_ms);
      EXPECT_LT(taken_ms, 2000);
    }));
  }
  for (auto& start : starts) start.get();
  EXPECT_EQ(AcceptedInTable(), listed) << "the table changed meanwhile";
}

}  // namespace
}  // namespace qx::test
