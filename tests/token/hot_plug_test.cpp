// Tokens that come and go, as several real processes see them.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "token/slot_host.h"

namespace qx {
namespace {

using sim::Announce;

TEST(HotPlug, FourTokensTakeFourSlotsInEveryProcessAndAFifthIsIgnored) {
  const PluggedToken b(1, {.label = "B"});
  const PluggedToken a(0, {.label = "A"});
  SlotHost watcher(Monitor::kOn);
  Peer peer(Monitor::kOn);
  EXPECT_EQ(peer.Labels(), "A B - -");

  PluggedToken c(4, {.label = "C"});
  const PluggedToken d(3, {.label = "D"});
  sim::AnnounceArrival(d.Path());
  const PluggedToken fifth(2, {.label = "E"});
  EXPECT_EQ(watcher.Labels(), "A B C D");
  EXPECT_EQ(BySlot(peer.Events(2)), "+3 +4");
  EXPECT_EQ(peer.Labels(), "A B C D");

  c.Unplug();
  EXPECT_EQ(BySlot(watcher.Events(3)), "+3 -3 +4");
  EXPECT_EQ(peer.Events(1), "-3");
  EXPECT_EQ(peer.Present(), "124");
  EXPECT_EQ(watcher.Present(), "124");
  EXPECT_EQ(sim::WatcherCount(), 1U);
  EXPECT_EQ(peer.Wait(), 0U);
}

TEST(HotPlug, ForeignTokensAreVetoedAndBlockNoReader) {
  const PluggedToken at_start(0, {.customer_code = kForeignCode});
  SlotHost first(Monitor::kOff);
  EXPECT_FALSE(first.Manager().OccupantOf(1));
  first.Manager().StartMonitor();
  Peer peer(Monitor::kOff);

  const PluggedToken inserted(1, {.customer_code = kForeignCode});
  sim::HidToken other_model(2);
  other_model.SetProductId(0x5E32);
  other_model.Plug();
  EXPECT_FALSE(first.Manager().OccupantOf(1));
  EXPECT_EQ(inserted.Count(), 1U);  // Its customer code was read, and nothing else.
  EXPECT_EQ(other_model.Count(), 0U);

  const PluggedToken ours(3, {.label = "A"});
  // None counts as removed. The one that was there at the start had a stay, which nobody accepted.
  EXPECT_EQ(first.Manager().OccupantOf(1), (Occupant{0, ours.Path(), 2}));
  EXPECT_EQ(first.Events(1), "+1");
  EXPECT_EQ(peer.Events(1), "+1");
  EXPECT_EQ(peer.Labels(), "A - - -");
}

// The watcher reads the customer code of an arriving token, whether its slot is in use or not.
TEST(HotPlug, ForeignTokenInAHeldSlotIsRefusedAtOnce) {
  SlotHost watcher(Monitor::kOn);
  Peer holder(Monitor::kOff);
  holder.Hold(1);
  const PluggedToken foreign(0, {.customer_code = kForeignCode});
  EXPECT_EQ(foreign.Count(), 1U);
  EXPECT_FALSE(watcher.Manager().OccupantOf(1));
  const PluggedToken ours(1, {.label = "A"});
  EXPECT_EQ(watcher.Manager().OccupantOf(1), (Occupant{0, ours.Path(), 1}));
  EXPECT_EQ(watcher.Events(0), "");

  holder.Release(1);
  EXPECT_EQ(watcher.Events(1), "+1");
  EXPECT_EQ(holder.Events(1), "+1");
  EXPECT_EQ(holder.Labels(), "A - - -");
}

// One that does not give its customer code in time is let through meanwhile, and refused by the
// follower when it gets the slot.
TEST(HotPlug, ForeignTokenThatAnswersLateIsRefusedOnceTheSlotIsFree) {
  SlotHost watcher(Monitor::kOn);
  Peer holder(Monitor::kOff);
  holder.Hold(1);
  sim::HidToken foreign(0, sim::FormattedChip({.customer_code = kForeignCode}));
  foreign.SetLatency(std::chrono::milliseconds(3000));
  foreign.Plug();
  const PluggedToken ours(1, {.label = "A"});
  EXPECT_EQ(watcher.Events(1), "+2");
  EXPECT_EQ(holder.Events(1), "+2");

  holder.Release(1);
  EXPECT_TRUE(WaitUntil([&] { return !watcher.Manager().OccupantOf(1); }));
  // The holder had missed the token, and catches up only to find it refused or gone.
  EXPECT_FALSE(WaitUntil([&] { return !holder.Events(0).empty(); }, 1000));
  const PluggedToken next(2, {.label = "B"});
  // The refused token had a stay, which nobody accepted.
  EXPECT_EQ(watcher.Manager().OccupantOf(1), (Occupant{0, next.Path(), 2}));
  EXPECT_EQ(watcher.Events(1), "+1");
  EXPECT_EQ(holder.Events(1), "+1");
  EXPECT_EQ(holder.Labels(), "B A - -");
}

// The watcher accepted it, so every process reports its arrival and its removal, although nobody
// could connect it. One of another customer's nobody reports.
TEST(HotPlug, TokenThatComesAndGoesWhileItsSlotIsHeldIsReportedEverywhereOrNowhere) {
  SlotHost watcher(Monitor::kOn);
  Peer holder(Monitor::kOff);
  for (const CustomerCode code : {kEdition.customer_code, kForeignCode}) {
    SCOPED_TRACE(code[0]);
    const bool ours = code == kEdition.customer_code;
    holder.Hold(1);
    PluggedToken brief(0, {.customer_code = code});
    ASSERT_EQ(watcher.Manager().OccupantOf(1).has_value(), ours);
    brief.Unplug();
    ASSERT_FALSE(watcher.Manager().OccupantOf(1));
    holder.Release(1);

    PluggedToken next(1, {.label = "B"});
    const char* expected = ours ? "+1 -1 +1" : "+1";
    EXPECT_EQ(watcher.Events(ours ? 3 : 1), expected);
    EXPECT_EQ(holder.Events(ours ? 3 : 1), expected);
    EXPECT_EQ(holder.Labels(), "B - - -");
    next.Unplug();
    EXPECT_EQ(watcher.Events(1), "-1");
    EXPECT_EQ(holder.Events(1), "-1");
  }
}

// The first process has nobody to hear from, so it reads the tokens itself, but waits for them no
// longer than the watcher waits for an arriving token's customer code. One that answers later
// arrives then.
TEST(HotPlug, FirstProcessWaitsForSlowTokensOnlyAsLongAsForACustomerCode) {
  PluggedToken mute(0, {});
  mute.Inject({.times = sim::kAlways}, sim::NeverAnswer());
  PluggedToken late(1, {.label = "L"});
  std::atomic<bool> first_command = true;
  late.OnCommand([&](const sim::Exchange& /*exchange*/) {
    if (first_command.exchange(false)) Sleep(3000);
  });

  const auto begin = std::chrono::steady_clock::now();
  SlotHost host(Monitor::kOff);
  const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  std::printf("start-up of the first process %lld ms\n", static_cast<long long>(taken.count()));
  EXPECT_LT(taken, std::chrono::milliseconds(3000));
  EXPECT_EQ(host.Present(), "");
  EXPECT_EQ(host.Events(1), "+2");
  EXPECT_EQ(host.Present(), "2");
  EXPECT_EQ(LabelIn(host.At(2)), "L");
  late.OnCommand(nullptr);
}

TEST(HotPlug, UnannouncedRemovalAndPowerResumeAreNoticed) {
  PluggedToken a(0, {.label = "A"});
  PluggedToken b(1, {.label = "B"});
  PluggedToken c(2, {.label = "C"});
  SlotHost watcher(Monitor::kOn);
  ASSERT_EQ(LoginUser(watcher.At(1)), CKR_OK);

  c.Unplug(Announce::kNever);
  sim::AnnounceDevicesChanged();
  EXPECT_EQ(watcher.Events(1), "-3");
  EXPECT_TRUE(watcher.At(1).IsUserLoggedIn());

  b.SwapFor({.label = "X"}, Announce::kNever);
  sim::AnnouncePowerResume();
  EXPECT_EQ(BySlot(watcher.Events(4)), "-1 +1 -2 +2");
  EXPECT_EQ(watcher.Labels(), "A X - -");
  EXPECT_FALSE(watcher.At(1).IsUserLoggedIn());
}

TEST(HotPlug, AnotherProcessTakesOverWhenTheWatcherIsKilled) {
  Peer watcher(Monitor::kOn);
  SlotHost heir(Monitor::kOn);
  Peer bystander(Monitor::kOff);
  PluggedToken a(0, {.label = "A"});
  PluggedToken b(1, {.label = "B"});
  PluggedToken c(2, {.label = "C"});
  ASSERT_EQ(BySlot(heir.Events(3)), "+1 +2 +3");
  ASSERT_EQ(BySlot(bystander.Events(3)), "+1 +2 +3");

  // These three changes fall between two watchers.
  b.Unplug(Announce::kNever);
  c.SwapFor({.label = "X"}, Announce::kNever);
  const PluggedToken d(3, {.label = "D"}, Announce::kNever);
  watcher.Kill();
  ASSERT_TRUE(BecomesWatcher(GetCurrentProcessId()));
  EXPECT_EQ(BySlot(heir.Events(4)), "-2 +2 -3 +3");
  EXPECT_EQ(heir.Labels(), "A X D -");
  EXPECT_TRUE(WaitUntil([&] { return bystander.Labels() == "A X D -"; }));

  // The heir had only heard of this token.
  a.Unplug();
  EXPECT_EQ(heir.Events(1), "-1");
  EXPECT_TRUE(WaitUntil([&] { return bystander.Present() == "23"; }));
}

// The watcher tells of the removal although it cannot apply it to itself yet.
TEST(HotPlug, RemovalInASlotThatTheWatcherHoldsOutlivesTheWatcher) {
  PluggedToken token(0, {});
  Peer watcher(Monitor::kOn);
  SlotHost heir(Monitor::kOn);
  Peer bystander(Monitor::kOff);

  watcher.Hold(1);
  token.Unplug();
  EXPECT_FALSE(heir.Manager().OccupantOf(1));
  watcher.Kill();
  EXPECT_EQ(heir.Events(1), "-1");
  EXPECT_EQ(bystander.Events(1), "-1");
  EXPECT_EQ(bystander.Present(), "");
  // The heir heard of the removal as it took over, and does not raise it again.
  EXPECT_FALSE(WaitUntil([&] { return !heir.Events(0).empty(); }, 1000));
  EXPECT_EQ(bystander.Events(0), "");
}

TEST(HotPlug, FormattingElsewhereEndsTheLoginAndShowsTheNewToken) {
  const PluggedToken token(0, {.label = "Old"});
  SlotHost host(Monitor::kOff);
  Peer formatter(Monitor::kOff);
  ASSERT_EQ(LoginUser(host.At(1)), CKR_OK);

  ASSERT_TRUE(formatter.Format(1));
  EXPECT_EQ(host.Events(2), "1:265 1:266");
  EXPECT_FALSE(host.At(1).IsUserLoggedIn());
  EXPECT_EQ(host.Labels(), "New - - -");
  EXPECT_EQ(formatter.Events(0), "");
}

TEST(HotPlug, ProcessThatStartsBesideAHeldSlotDoesNotHoldUpFormatting) {
  const PluggedToken a(0, {.label = "A"});
  const PluggedToken b(1, {.label = "B"});
  Peer formatter(Monitor::kOff);
  formatter.Hold(2);

  CountingClients clients;
  SlotManager starting(clients);
  // It does not wait for the held slot, whose token it shows nevertheless.
  EXPECT_EQ(starting.Initialize(), CKR_OK);
  EXPECT_EQ(starting.GetSlots(true).size(), 2U);
  EXPECT_TRUE(formatter.Format(1));
  formatter.Kill();
}

}  // namespace
}  // namespace qx
