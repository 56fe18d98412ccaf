// Eight processes of four threads work on two tokens through both interfaces, while one process
// after another is killed and replaced. None of the others may notice: all their calls must
// succeed.

#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <list>
#include <random>
#include <thread>

#include "simulator/hid_token.h"
#include "support/peer.h"
#include "support/reference_crypto.h"
#include "support/slot_hold.h"
#include "system/stocked_token.h"

namespace qx::test {
namespace {

constexpr size_t kProcesses = 8;
constexpr size_t kThreads = 4;
constexpr int kKills = 6;

// By slot, from 1.
constexpr std::array kStocks = {Stock{"first", 0, 1}, Stock{"second", 2, 3}};
// A container's pair keeps being replaced, by its first key or by this one beyond it.
constexpr size_t kOtherKeyDistance = 4;

Pkcs11Client SessionOn(CK_SLOT_ID slot) {
  Pkcs11Client client;
  client.slot = slot;
  client.OpenSession();
  return client;
}

// One thread's work on one token.
class Worker {
 public:
  Worker(CK_SLOT_ID slot, bool keeps_private_note)
      : client_(SessionOn(slot)),
        stock_(kStocks.at(slot - 1)),
        keeps_private_note_(keeps_private_note) {}

  void Step() {
    const size_t step = steps_++;
    const std::string text = std::to_string(GetCurrentThreadId()) + ':' + std::to_string(step);
    switch (step % 8) {
      case 0:
      case 4:
        return SignThroughPkcs11(AsBytes(text));
      case 2:
      case 6:
        return SignThroughCryptoApi(AsBytes(text));
      case 7:
        return ReplaceContainerPair();
      default:
        return AdvanceNote(text);
    }
  }

 private:
  // Creates the note, changes it or destroys it, in turn. Nobody else touches it.
  void AdvanceNote(const std::string& text) {
    if (note_ == CK_INVALID_HANDLE) {
      note_text_ = text;
      note_ =
          client_.Create(DataTemplate("note", text) + Attrs{{CKA_PRIVATE, keeps_private_note_}});
      return;
    }
    EXPECT_EQ(client_.Get(note_, CKA_VALUE), ToBytes(note_text_));
    if (note_text_.ends_with('!')) {
      EXPECT_EQ(client_.Destroy(std::exchange(note_, CK_INVALID_HANDLE)), CKR_OK);
    } else {
      note_text_ = text + '!';
      EXPECT_EQ(client_.Set(note_, {{CKA_VALUE, note_text_}}), CKR_OK);
    }
  }

  [[nodiscard]] RsaKey ContainerKey(bool other) const {
    return TestKey(stock_.container_key + (other ? kOtherKeyDistance : 0));
  }

  void SignThroughPkcs11(ByteView data) const {
    const Bytes signature = client_.Sign(private_key_, data);
    EXPECT_TRUE(ReferenceVerify(TestKey(stock_.pair_key), Hash::kSha1, data, signature));
  }

  void SignThroughCryptoApi(ByteView data) const {
    Bytes signature;
    EXPECT_EQ(TrySignHash(HashOf(context_, data), AT_KEYEXCHANGE, &signature), kOk);
    EXPECT_TRUE(ReferenceVerify(ContainerKey(false), Hash::kSha1, data, Reversed(signature)) ||
                ReferenceVerify(ContainerKey(true), Hash::kSha1, data, Reversed(signature)));
  }

  void ReplaceContainerPair() {
    EXPECT_EQ(
        TryImport(Acquire(stock_.container), PrivateKeyBlob(ContainerKey(random_() % 2 == 0))),
        kOk);
  }

  Pkcs11Client client_;
  Stock stock_;
  bool keeps_private_note_;
  CK_OBJECT_HANDLE private_key_ = FindPrivateKeyOfPair(client_);
  ContextHandle context_ = Acquire(stock_.container);
  std::minstd_rand random_{GetCurrentThreadId()};
  size_t steps_ = random_() % 8;
  CK_OBJECT_HANDLE note_ = CK_INVALID_HANDLE;
  std::string note_text_;
};

// The working threads of one process. Half of them use each token.
class Crew {
 public:
  Crew() {
    for (size_t index = 0; index < kThreads; ++index) {
      threads_.emplace_back([this, index](const std::stop_token& stop) {
        Worker worker(1 + index % kStocks.size(), /*keeps_private_note=*/index == 0 || index == 3);
        for (; !stop.stop_requested(); ++steps_.at(index)) worker.Step();
        ++stopped_;
      });
    }
  }

  void RequestStop() {
    for (std::jthread& thread : threads_) thread.request_stop();
  }
  [[nodiscard]] bool HasStopped() const { return stopped_ == kThreads; }
  [[nodiscard]] std::vector<int> Steps() const { return {steps_.begin(), steps_.end()}; }

 private:
  std::array<std::atomic<int>, kThreads> steps_{};
  std::atomic<size_t> stopped_ = 0;
  std::vector<std::jthread> threads_;
};

std::optional<Crew> crew;  // In each working process.

// A crowd shares the machine with other tests, and each call queues behind fifteen others.
constexpr DWORD kCrowdPatienceMs = 4 * kPatienceMs;

class Member : public Peer {
 public:
  Member() : Peer(kCrowdPatienceMs) {}

  void LogIn() {
    Run([](Pkcs11Client& client) {
      for (const CK_SLOT_ID slot : client.SlotsWithToken()) {
        EXPECT_EQ(client.p11->C_CloseAllSessions(slot), CKR_OK);
        SessionOn(slot).Login();
      }
    });
  }

  void StartWork() {
    Run([](Pkcs11Client& /*client*/) { crew.emplace(); });
  }

  std::vector<int> Steps() {
    return Run([](Pkcs11Client& /*client*/) {
      EXPECT_FALSE(testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed());
      return crew->Steps();
    });
  }

  void MarkSteps() { marked_steps_ = Steps(); }
  bool HasMovedOn() { return std::ranges::equal(Steps(), marked_steps_, std::greater()); }

  bool StopsWork() {
    return Run([](Pkcs11Client& /*client*/) {
      crew->RequestStop();
      return crew->HasStopped();
    });
  }

  // From its return on, this process holds the slot and writes to the token without a pause.
  void KeepWriting(CK_SLOT_ID slot) {
    Run(
        [](Pkcs11Client& /*client*/, CK_SLOT_ID id) {
          static std::atomic<bool> holds = false;
          std::thread([id] {
            const SlotHold hold(id);
            for (const Pkcs11Client writer = SessionOn(id);; holds = true) {
              EXPECT_EQ(writer.Destroy(writer.Create(DataTemplate("last words"))), CKR_OK);
            }
          }).detach();
          EXPECT_TRUE(WaitUntil([] { return holds.load(); }, kCrowdPatienceMs));
        },
        slot);
  }

  [[nodiscard]] bool ComesToSee(size_t tokens) {
    return WaitUntil([&] {
      return Run([](Pkcs11Client& client) { return client.SlotsWithToken().size(); }) == tokens;
    });
  }

  std::string DescribeTokens() {
    return Run([](Pkcs11Client& client) {
      std::string text;
      for (const CK_SLOT_ID slot : client.SlotsWithToken()) {
        const Pkcs11Client reader = SessionOn(slot);
        ExpectAllKeysSign(reader);
        for (const auto& [object, description] : ReadContents(reader)) {
          text += std::to_string(slot) + '/' + std::to_string(object) + ' ' + description + '\n';
        }
      }
      return text;
    });
  }

 private:
  std::vector<int> marked_steps_ = std::vector<int>(kThreads);
};

class Crowd : public testing::Test {
 protected:
  void SetUp() override {
    RegisterProvider();
    Member owner;
    for (size_t index = 0; index < tokens_.size(); ++index) {
      tokens_.at(index).SetLogging(false);
      tokens_.at(index).Plug();
      ASSERT_TRUE(owner.ComesToSee(1));
      owner.LogIn();
      owner.Run([](Pkcs11Client& /*client*/, size_t i) { StockToken(SessionOn(1), kStocks.at(i)); },
                index);
      tokens_.at(index).Unplug();
      ASSERT_TRUE(owner.ComesToSee(0));
    }
    for (sim::HidToken& token : tokens_) token.Plug();
  }

  [[nodiscard]] std::list<Member>::iterator FindWatcher() {
    auto watcher = members_.end();
    EXPECT_TRUE(WaitUntil([&] {
      watcher = std::ranges::find(members_, sim::WatcherPid(),
                                  [](Member& member) { return member.Process().Pid(); });
      return watcher != members_.end();
    }));
    return watcher;
  }

  // Every thread has finished a step since it was marked, so not one is stuck.
  void ExpectProgress() {
    for (Member& member : members_) {
      ASSERT_TRUE(WaitUntil([&] { return member.HasMovedOn(); }, kCrowdPatienceMs));
    }
  }

  void CountStepsOf(Member& member) {
    for (const int steps : member.Steps()) steps_ += steps;
  }

  // Every other victim is the watcher, and two of every four die in the middle of writing.
  void KillOneAfterAnother() {
    for (int kill = 0; kill < kKills && !HasFailure(); ++kill) {
      const auto victim = kill % 2 == 0 ? FindWatcher() : std::next(members_.begin(), kill);
      ASSERT_NE(victim, members_.end());
      CountStepsOf(*victim);
      if (kill % 4 < 2) victim->KeepWriting(1 + kill % 2);
      members_.erase(victim);
      ASSERT_NE(FindWatcher(), members_.end());  // Before a newcomer could take the post.

      for (Member& member : members_) member.MarkSteps();
      std::list<Member> newcomer(1);
      newcomer.front().LogIn();
      newcomer.front().StartWork();
      ExpectProgress();
      members_.splice(members_.end(), newcomer);
    }
  }

  void ExpectAllSee(const std::string& objects) {
    for (Member& member : members_) EXPECT_EQ(member.DescribeTokens(), objects);
  }

  void Replug() {
    for (sim::HidToken& token : tokens_) token.Unplug();
    for (Member& member : members_) EXPECT_TRUE(member.ComesToSee(0));
    for (sim::HidToken& token : tokens_) token.Plug();
    for (Member& member : members_) {
      EXPECT_TRUE(member.ComesToSee(tokens_.size()));
      member.LogIn();
    }
  }

  std::array<sim::HidToken, kStocks.size()> tokens_ = {sim::HidToken(0), sim::HidToken(1)};
  std::list<Member> members_;
  int steps_ = 0;
};

TEST_F(Crowd, SurvivorsOfKillsWorkOnAndAgreeOnTheObjects) {
  members_.resize(kProcesses);
  for (Member& member : members_) member.LogIn();
  for (Member& member : members_) member.StartWork();
  ExpectProgress();
  ASSERT_NO_FATAL_FAILURE(KillOneAfterAnother());

  for (Member& member : members_) member.StopsWork();
  for (Member& member : members_) {
    ASSERT_TRUE(WaitUntil([&] { return member.StopsWork(); }, kCrowdPatienceMs));
    CountStepsOf(member);
  }
  std::printf("%d steps\n", steps_);

  const std::string objects = members_.front().DescribeTokens();
  ExpectAllSee(objects);
  Replug();
  ExpectAllSee(objects);
  for (Member& member : members_) EXPECT_EQ(member.Process().Wait(), 0U);
}

}  // namespace
}  // namespace qx::test
