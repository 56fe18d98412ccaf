#include "platform/process_notifier.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/named_event.h"
#include "platform/test_names.h"
#include "support/child_process.h"

namespace qx {
namespace {

using enum PlatformResult;
using testing::ElementsAre;

constexpr DWORD kAll = ProcessNotifier::kAllProcesses;
// A send that waits out this time-out fails the test, by taking too long.
constexpr DWORD kEndlessMs = 1'000'000;
constexpr DWORD kShortMs = 50;
constexpr size_t kBurst = 100;

// One process's end of the channel. Its messages are texts.
class Endpoint {
 public:
  explicit Endpoint(const std::string& name, DWORD send_timeout_ms = kEndlessMs)
      : notifier(send_timeout_ms) {
    EXPECT_EQ(notifier.Open(name), kOk);
    notifier.SetCallback([this](ByteView message) {
      const std::scoped_lock lock(mutex_);
      received_.emplace_back(TextUpToNul(message));
      if (received_.back() == "throw") throw std::runtime_error("from the callback");
    });
    EXPECT_EQ(notifier.Register(), kOk);
  }
  ~Endpoint() { notifier.Close(); }

  void Send(const std::string& text, DWORD target = kAll) {
    EXPECT_EQ(notifier.Send(target, AsBytesWithNul(text)), kOk);
  }

  void SendBurst() {
    for (size_t i = 0; i < kBurst; ++i) {
      Send(std::to_string(GetCurrentProcessId()) + ' ' + std::to_string(i));
    }
  }

  // All that has arrived, once there is that much.
  std::vector<std::string> Received(size_t count) {
    const auto snapshot = [this] {
      const std::scoped_lock lock(mutex_);
      return received_;
    };
    EXPECT_TRUE(WaitUntil([&] { return snapshot().size() >= count; }));
    return snapshot();
  }

  // Expects one whole burst, in order, from each of that many other processes, and nothing else.
  void ExpectBursts(size_t senders) {
    std::map<std::string, size_t> next;
    for (const std::string& text : Received(senders * kBurst)) {
      const std::string sender = text.substr(0, text.find(' '));
      ASSERT_EQ(text, sender + ' ' + std::to_string(next[sender]++));
    }
    EXPECT_EQ(next.size(), senders);
    EXPECT_FALSE(next.contains(std::to_string(GetCurrentProcessId())));
    EXPECT_THAT(next, testing::Each(testing::Pair(testing::_, kBurst)));
  }

  ProcessNotifier notifier;

 private:
  std::mutex mutex_;
  std::vector<std::string> received_;
};

const ChildRole kPeer("peer", [](const ChildArguments& arguments) {
  Endpoint peer(arguments[0]);
  WriteLineToParent("ready");
  while (const auto command = ReadLineFromParent()) {
    if (*command == "burst") {
      peer.SendBurst();
      peer.ExpectBursts(2);
    } else if (command->starts_with("received ")) {
      WriteLineToParent(testing::PrintToString(peer.Received(std::stoul(command->substr(9)))));
    } else {
      peer.Send(*command);
      WriteLineToParent("sent");
    }
  }
});

class Notifier : public testing::Test {
 protected:
  // A table entry and its events with no listener behind them, as of a process that has stalled.
  struct SilentPeer {
    UniqueHandle full;
    UniqueHandle empty;
  };

  void SetUp() override { ASSERT_EQ(block_.Create(name_, 4096, false), kOk); }

  ChildProcess& StartPeer() {
    ChildProcess& peer = peers_.emplace_back(kPeer, ChildArguments{name_});
    EXPECT_EQ(peer.ReadLine(), "ready");
    return peer;
  }

  [[nodiscard]] UniqueHandle EventOf(DWORD pid, const char* kind) const {
    std::array<char, 32> suffix{};
    (void)std::snprintf(suffix.data(), suffix.size(), "_%08lx_%s", pid, kind);
    return CreateNamedEvent(name_ + suffix.data());
  }

  void PutNumber(size_t offset, uint32_t value) {
    std::memcpy(&block_.Data()[offset], &value, sizeof value);
  }

  SilentPeer AddSilentPeer(DWORD pid) {
    SilentPeer peer = {EventOf(pid, "full"), EventOf(pid, "empty")};
    SetEvent(peer.empty.Get());
    const SharedBlockLockGuard lock(block_);
    uint32_t count = 0;
    std::memcpy(&count, &block_.Data()[2048], sizeof count);
    PutNumber(2052 + 4 * count, pid);
    PutNumber(2048, count + 1);
    return peer;
  }

  static bool Take(const UniqueHandle& event) {
    return WaitFor(event.Get(), {.timeout_ms = 0}) == kOk;
  }

  // Whether some thread has the mutex of the channel that ends like this.
  [[nodiscard]] bool IsTaken(const char* suffix) const {
    NamedMutex mutex;
    return mutex.Open(name_ + suffix) == kOk && mutex.Lock({.timeout_ms = 0}) != kOk;
  }

  const std::string name_ = NameOfThisTest();
  SharedBlock block_;
  std::list<ChildProcess> peers_;
};

TEST_F(Notifier, AProcessAloneRegistersAndSendsToNobody) {
  ProcessNotifier notifier;
  EXPECT_EQ(notifier.Open(""), kBadArgument);
  EXPECT_EQ(notifier.Register(), kFailed);
  ASSERT_EQ(notifier.Open(name_), kOk);
  EXPECT_EQ(notifier.CountLivePeers(), 0U);
  ASSERT_EQ(notifier.Register(), kOk);
  EXPECT_EQ(notifier.Register(), kAlreadyExists);
  EXPECT_EQ(notifier.CountLivePeers(), 1U);

  EXPECT_EQ(notifier.Send(kAll, {}), kBadArgument);
  EXPECT_EQ(notifier.Send(kAll, Bytes(2049)), kBadArgument);
  EXPECT_EQ(notifier.Send(GetCurrentProcessId(), Bytes(1)), kBadArgument);
  EXPECT_EQ(notifier.Send(kAll, Bytes(2048, 'm')), kOk);
  EXPECT_EQ(block_.Data()[2047], 'm');

  EXPECT_EQ(notifier.Unregister(), kOk);
  EXPECT_EQ(notifier.RegisteredCount(), 0U);
  EXPECT_EQ(notifier.Register(), kOk);
}

TEST_F(Notifier, ProcessesThatAllSendAtOnceGetEachNoticeOnceAndInOrder) {
  Endpoint own(name_);
  StartPeer();
  StartPeer();
  for (ChildProcess& peer : peers_) peer.WriteLine("burst");
  own.SendBurst();
  for (ChildProcess& peer : peers_) EXPECT_EQ(peer.Wait(), 0U);
  own.ExpectBursts(2);
  EXPECT_EQ(own.notifier.RegisteredCount(), 1U);
}

TEST_F(Notifier, AProcessThatComesAndGoesDisturbsNobodyAndGetsNothingTwice) {
  ChildProcess& sender = StartPeer();
  ChildProcess& steady = StartPeer();
  std::vector<std::string> sent;
  for (size_t i = 0; i < 3 * kBurst; ++i) sender.WriteLine(sent.emplace_back(std::to_string(i)));

  for (int visit = 0; visit < 30; ++visit) {
    Endpoint visitor(name_);
    EXPECT_EQ(visitor.notifier.Unregister(), kOk);
    const std::vector<std::string> received = visitor.Received(0);
    EXPECT_TRUE(std::search(sent.begin(), sent.end(), received.begin(), received.end()) !=
                sent.end())
        << testing::PrintToString(received);
  }
  EXPECT_EQ(sender.Wait(), 0U);
  EXPECT_EQ(steady.Ask("received 300"), testing::PrintToString(sent));
}

TEST_F(Notifier, ATargetedNoticeReachesOnlyItsTargetAndOverwritesNoEarlierOne) {
  Endpoint own(name_);
  ChildProcess& target = StartPeer();
  const SilentPeer slow = AddSilentPeer(0xABCDEF00);
  own.Send("throw");
  ASSERT_TRUE(Take(slow.full));

  auto sending = std::async(std::launch::async, [&] { own.Send("private", target.Pid()); });
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  SetEvent(slow.empty.Get());
  sending.get();
  EXPECT_EQ(target.Ask("received 2"), R"({ "throw", "private" })");
  EXPECT_FALSE(Take(slow.full));
  EXPECT_TRUE(Take(slow.empty));
}

TEST_F(Notifier, ASenderDoesNotOverwriteANoticeThatItsOwnListenerHasYetToCopy) {
  Endpoint own(name_);
  const UniqueHandle own_token = EventOf(GetCurrentProcessId(), "empty");
  ASSERT_TRUE(Take(own_token));
  auto sending = std::async(std::launch::async, [&] { own.Send("next"); });
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  SetEvent(own_token.Get());
}

TEST_F(Notifier, KilledPeersAreDroppedByTheNextCountOrSend) {
  Endpoint own(name_);
  ChildProcess& first = StartPeer();
  ChildProcess& second = StartPeer();
  first.Kill();
  EXPECT_EQ(own.notifier.RegisteredCount(), 3U);
  EXPECT_EQ(own.notifier.CountLivePeers(), 2U);
  EXPECT_EQ(own.notifier.RegisteredCount(), 2U);
  second.Kill();
  own.Send("anybody?");
  EXPECT_EQ(own.notifier.RegisteredCount(), 1U);
}

TEST_F(Notifier, AStalledPeerIsPassedOverButStaysRegistered) {
  Endpoint own(name_, kShortMs);
  const SilentPeer stalled = AddSilentPeer(0xABCDEF00);
  ChildProcess& healthy = StartPeer();
  own.Send("one");
  EXPECT_EQ(healthy.Ask("received 1"), R"({ "one" })");
  own.Send("two");
  EXPECT_EQ(healthy.Ask("received 2"), R"({ "one", "two" })");
  EXPECT_EQ(own.notifier.CountLivePeers(), 3U);
}

TEST_F(Notifier, ATokenLostWithASenderComesBackWithTheNextNotice) {
  Endpoint own(name_, kShortMs);
  ChildProcess& peer = StartPeer();
  const UniqueHandle peers_token = EventOf(peer.Pid(), "empty");
  const UniqueHandle own_token = EventOf(GetCurrentProcessId(), "empty");
  ASSERT_TRUE(Take(peers_token) && Take(own_token));
  own.Send("one");
  EXPECT_EQ(peer.Ask("received 1"), R"({ "one" })");
  EXPECT_TRUE(Take(peers_token) && Take(own_token));
}

// A sender killed with a token in hand costs the next sender one send time-out, as above, which the
// survivor here does not have. So the silent peer comes first in the table: the doomed sender dies
// waiting for its token, before it has taken anybody's.
TEST_F(Notifier, ASenderKilledInItsTurnHoldsNobodyUp) {
  const SilentPeer slow = AddSilentPeer(0xABCDEF00);
  Endpoint own(name_);
  ChildProcess& doomed = StartPeer();
  ChildProcess& survivor = StartPeer();
  ASSERT_EQ(doomed.Ask("one"), "sent");
  doomed.WriteLine("never sent");
  ASSERT_TRUE(WaitUntil([&] { return IsTaken("_send_mtx"); }));
  doomed.Kill();

  SetEvent(slow.empty.Get());
  EXPECT_EQ(survivor.Ask("two"), "sent");
  EXPECT_THAT(own.Received(2), ElementsAre("one", "two"));
}

TEST_F(Notifier, ASendInAHurryGoesOutWithoutWaiting) {
  Endpoint own(name_);
  const SilentPeer stalled = AddSilentPeer(0xABCDEF00);
  own.Send("one");
  WorkerThread sender;
  ASSERT_TRUE(
      sender.Start([&] { own.notifier.Send(kAll, AsBytesWithNul("two"), sender.StopEvent()); }));
  ASSERT_TRUE(WaitUntil([&] { return IsTaken("_send_mtx"); }));
  EXPECT_TRUE(sender.Stop(kPatienceMs));
  EXPECT_EQ(TextUpToNul(block_.Data()), "two");
}

TEST_F(Notifier, UnregisteringReleasesABlockedCallbackAndAWaitingSender) {
  Endpoint own(name_);
  std::atomic<int> gave_up = 0;
  own.notifier.SetCallback([&](ByteView /*message*/) {
    if (WaitFor(own.notifier.ListenerStopEvent()) == kOk) ++gave_up;
  });
  ChildProcess& sender = StartPeer();
  ASSERT_EQ(sender.Ask("in the callback"), "sent");
  ASSERT_EQ(sender.Ask("in the buffer"), "sent");
  sender.WriteLine("waiting");
  ASSERT_TRUE(WaitUntil([&] { return IsTaken("_send_mtx"); }));

  EXPECT_EQ(own.notifier.Unregister(), kOk);
  EXPECT_EQ(gave_up, 1);
  EXPECT_EQ(sender.ReadLine(), "sent");
}

TEST_F(Notifier, APeerStalledWithTheLockCannotKeepTheListenerAlive) {
  Endpoint own(name_);
  {
    const SharedBlockLockGuard stalled(block_);
    SetEvent(EventOf(GetCurrentProcessId(), "full").Get());
    EXPECT_EQ(std::async(std::launch::async, [&] { return own.notifier.Unregister(); }).get(),
              kFailed);
  }
  EXPECT_EQ(own.notifier.CountLivePeers(), 0U);
  EXPECT_THAT(own.Received(0), ElementsAre());
}

TEST_F(Notifier, WhatADeadProcessWithOurIdLeftBehindIsReplaced) {
  const SilentPeer predecessor = AddSilentPeer(GetCurrentProcessId());
  const UniqueHandle cancel = EventOf(GetCurrentProcessId(), "cancel");
  ResetEvent(predecessor.empty.Get());
  SetEvent(predecessor.full.Get());
  SetEvent(cancel.Get());

  Endpoint own(name_);
  EXPECT_EQ(own.notifier.RegisteredCount(), 1U);
  EXPECT_EQ(StartPeer().Ask("fresh"), "sent");
  EXPECT_THAT(own.Received(1), ElementsAre("fresh"));
}

TEST_F(Notifier, AFullTableIsServedWholeAndTakesNoMore) {
  std::vector<SilentPeer> crowd;
  for (DWORD i = 0; i < 500; ++i) crowd.push_back(AddSilentPeer(0x70000000 + i));
  ProcessNotifier notifier;
  ASSERT_EQ(notifier.Open(name_), kOk);
  EXPECT_EQ(notifier.Register(), kTableFull);
  EXPECT_EQ(notifier.Send(kAll, Bytes(1)), kOk);
  EXPECT_TRUE(std::ranges::all_of(crowd, [](const SilentPeer& peer) { return Take(peer.full); }));
}

TEST_F(Notifier, GarbageInTheBlockIsClearedOrRefused) {
  std::ranges::fill(block_.Data(), 0xFF);
  ProcessNotifier notifier;
  ASSERT_EQ(notifier.Open(name_), kOk);
  EXPECT_EQ(notifier.RegisteredCount(), 500U);
  EXPECT_EQ(notifier.CountLivePeers(), 0U);
  EXPECT_EQ(notifier.Register(), kOk);

  SharedBlock small;
  ASSERT_EQ(small.Create("too small", 2048, false), kOk);
  EXPECT_EQ(ProcessNotifier().Open("too small"), kBlockNotCreated);
}

}  // namespace
}  // namespace qx
