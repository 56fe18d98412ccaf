// One process holds slot 1 for as long as a PIN dialog may stay open, while a token comes or goes
// in that slot. Every other slot must go on working in every process, and every notice must reach
// the other processes at once.

#include <chrono>
#include <future>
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

constexpr CK_SLOT_ID kHeldSlot = 1;
constexpr CK_SLOT_ID kBusySlot = 2;  // Both this process and the other one are logged in to it.
constexpr CK_SLOT_ID kEmptySlot = 3;
constexpr std::string_view kNewPin = "a new PIN";

// For a step that sends notices. Each takes a moment, unless some process does not take its
// notice, which holds up the sender for the channel's whole send time-out.
constexpr milliseconds kNoticeLimit{1000};
// Formatting rewrites the card, and sends its two notices besides.
constexpr milliseconds kFormatLimit{5000};

// What happens to the held slot's reader once the hold has begun.
enum class InHeldSlot { kTokenArrives, kTokenLeaves };

class HeldSlot;

struct Case {
  const char* name;
  InHeldSlot in_held_slot;
  void (*act)(HeldSlot& machine);
  void (*check)(HeldSlot& machine);
  const char* with_token_after_hold;  // The ids of the slots that then hold a token.
};

constexpr InHeldSlot kArrives = InHeldSlot::kTokenArrives;
constexpr InHeldSlot kLeaves = InHeldSlot::kTokenLeaves;

void PrintTo(const Case& held, std::ostream* out) { *out << held.name; }

// This process watches the bus and works on slot 2. Of the other two, one holds slot 1 and the
// other is logged in to slot 2.
class HeldSlot : public testing::TestWithParam<Case>, public Pkcs11Client {
 public:
  // The slots in which the other process finds a token, at the time of asking.
  Slots OthersSlots() {
    return other->Run([](Pkcs11Client& client) { return client.SlotsWithToken(); });
  }

  // Whether every process comes to find tokens in just these of the slots that are not held.
  bool AllSeeInFreeSlots(const Slots& expected) {
    const auto free_slots = [](Slots slots) {
      std::erase(slots, kHeldSlot);
      return slots;
    };
    return WaitUntil([&] {
      return free_slots(SlotsWithToken()) == expected && free_slots(OthersSlots()) == expected &&
             free_slots(holder->Run(
                 [](Pkcs11Client& client) { return client.SlotsWithToken(); })) == expected;
    });
  }

  bool OtherReports(CK_SLOT_ID changed) { return ComesToReport(*other, changed); }

  sim::HidToken first{0};
  sim::HidToken second{1};
  sim::HidToken third{2};
  sim::HidToken fourth{3};
  // Declared before the processes, so that it is waited for once they are gone.
  std::future<CK_RV> formatting;
  std::optional<Peer> holder;
  std::optional<Peer> other;

 protected:
  void SetUp() override {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(WaitUntil(
        [&] { return sim::WatcherPid() == GetCurrentProcessId() && SlotsWithToken().empty(); }));
    first.Plug();
    second.Plug();
    ASSERT_TRUE(WaitUntil([&] { return SlotsWithToken() == Slots{kHeldSlot, kBusySlot}; }));
    if (GetParam().in_held_slot == InHeldSlot::kTokenArrives) PullOut(first);

    holder.emplace();
    other.emplace();
    other->Run([](Pkcs11Client& client) {
      client.slot = kBusySlot;
      client.OpenSession();
      client.Login();
    });
    slot = kBusySlot;
    OpenSession();
    Login();
    Hold();
    DisturbHeldSlot();
  }

  void TearDown() override {
    if (holder) Release();
    for (const CK_SLOT_ID id : {kHeldSlot, kBusySlot, kEmptySlot}) p11->C_CloseAllSessions(id);
    while (p11->C_Finalize(nullptr) == CKR_OK) {
    }
  }

  void Release() { ReleaseInPeer(*holder); }

 private:
  void Hold() { HoldInPeer(*holder, kHeldSlot); }

  void PullOut(sim::HidToken& token) {
    token.Unplug();
    ASSERT_TRUE(WaitUntil([&] { return SlotsWithToken().size() == 1; }));
  }

  void DisturbHeldSlot() {
    if (GetParam().in_held_slot == InHeldSlot::kTokenLeaves) {
      Within(kNoticeLimit, "token leaves the held slot", [&] { first.Unplug(); });
      return;
    }
    // The watcher records the arrival at once, but it cannot connect the token yet.
    SharedBlock table;
    ASSERT_EQ(table.Open(kEdition.guid + std::string("_slotmgr"), false), PlatformResult::kOk);
    const uint32_t sequence = table.Sequence();
    first.Plug(sim::Announce::kNoWait);
    ASSERT_TRUE(WaitUntil([&] { return table.Sequence() != sequence; }));
    // Every call that changes a token tells the other processes of it.
    Within(kNoticeLimit, "object created on slot 2", [&] { Create(DataTemplate("note")); });
  }
};

// The steps of each case run while slot 1 is held.
struct Cases {
  static void ChangePin(HeldSlot& machine) {
    Within(kNoticeLimit, "PIN changed on slot 2",
           [&] { EXPECT_EQ(machine.SetPin(sim::kUserPin, kNewPin), CKR_OK); });
  }
  static void LoggedOut(HeldSlot& machine) {
    EXPECT_TRUE(WaitUntil([&] {
      return machine.other->Run([](Pkcs11Client& client) { return client.State(); }) ==
             CKS_RW_PUBLIC_SESSION;
    }));
  }

  static void PullBusyToken(HeldSlot& machine) {
    Within(kNoticeLimit, "token pulled from slot 2", [&] { machine.second.Unplug(); });
  }
  static void RemovalReported(HeldSlot& machine) {
    EXPECT_TRUE(machine.OtherReports(kBusySlot));
    EXPECT_EQ(machine.OthersSlots(), Slots{});
  }

  static void Format(HeldSlot& machine) {
    ExpectFormatsWithin(machine, kBusySlot, kFormatLimit, machine.other, machine.formatting);
  }
  static void FreshLabelSeen(HeldSlot& machine) {
    EXPECT_TRUE(WaitUntil([&] {
      return machine.other->Run([](Pkcs11Client& client) {
        const std::string_view label = AsText(client.TokenInfo().label);
        return std::string(label.substr(0, label.find(' ')));
      }) == "Fresh";
    }));
  }

  static void PlugToken(HeldSlot& machine) {
    Within(kNoticeLimit, "token plugged into slot 3", [&] { machine.third.Plug(); });
  }
  static void ArrivalSeen(HeldSlot& machine) {
    EXPECT_TRUE(machine.AllSeeInFreeSlots({kBusySlot, kEmptySlot}));
  }

  // The first token takes the reader that the held slot's token has left, and waits there.
  static void PlugTwoAndPull(HeldSlot& machine) {
    Within(kNoticeLimit, "token plugged into slot 1", [&] { machine.third.Plug(); });
    Within(kNoticeLimit, "token plugged into slot 3", [&] { machine.fourth.Plug(); });
    PullBusyToken(machine);
  }
  static void ChangesSeen(HeldSlot& machine) {
    EXPECT_TRUE(machine.AllSeeInFreeSlots({kEmptySlot}));
    EXPECT_TRUE(machine.OtherReports(kBusySlot));
  }
};

constexpr std::array kCases = {
    Case{"PinChangeLogsTheOtherProcessOut", kArrives, Cases::ChangePin, Cases::LoggedOut, "12"},
    Case{"RemovalIsReportedEverywhere", kArrives, Cases::PullBusyToken, Cases::RemovalReported,
         "1"},
    Case{"FormattingIsNotHeldUp", kArrives, Cases::Format, Cases::FreshLabelSeen, "12"},
    Case{"ArrivalShowsEverywhere", kArrives, Cases::PlugToken, Cases::ArrivalSeen, "123"},
    Case{"RemovalFromTheHeldSlotHoldsUpNoOtherSlot", kLeaves, Cases::PlugTwoAndPull,
         Cases::ChangesSeen, "13"},
};

TEST_P(HeldSlot, OtherSlotsGoOnInEveryProcess) {
  GetParam().act(*this);
  if (HasFatalFailure()) return;
  GetParam().check(*this);

  // Once the hold ends, every process catches up with the held slot.
  Release();
  holder.reset();
  EXPECT_TRUE(OtherReports(kHeldSlot));
  Slots expected;
  for (const char id : std::string_view(GetParam().with_token_after_hold)) {
    expected.push_back(id - '0');
  }
  EXPECT_TRUE(WaitUntil([&] { return SlotsWithToken() == expected && OthersSlots() == expected; }));
}

INSTANTIATE_TEST_SUITE_P(, HeldSlot, testing::ValuesIn(kCases), testing::PrintToStringParamName());

}  // namespace
}  // namespace qx::test
