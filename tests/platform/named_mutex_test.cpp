/*
 * Exercises named mutexes, and the events and mappings shared by name in the same way, from
 * several threads and from a child process. A Windows mutex belongs to a thread, which may take it
 * repeatedly, so exclusion can only be seen from another thread or process. The fixture creates
 * one mutex per test; IsFree() tries it from a fresh thread, and the child tries it once for each
 * line it is sent.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <thread>

#include "platform/file_mapping.h"
#include "platform/named_event.h"
#include "platform/sddl.h"
#include "platform/simple_event.h"
#include "platform/test_names.h"
#include "support/child_process.h"

namespace qx {
namespace {

using enum PlatformResult;

// Never unlocks, so after answering "locked" the child keeps the mutex until it ends or is killed.
const ChildRole kMutexUser("mutex user", [](const ChildArguments& arguments) {
  NamedMutex mutex;
  ASSERT_EQ(mutex.Open(arguments[0]), kOk);
  while (ReadLineFromParent()) {
    WriteLineToParent(mutex.Lock({.timeout_ms = 0}) == kOk ? "locked" : "busy");
  }
});

class NamedMutexes : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mutex_.Create(name_), kOk); }

  // Asked on a thread of its own, since the calling thread could take a mutex it already holds
  // once more. A hold gained here goes when the local object closes.
  [[nodiscard]] bool IsFree() const {
    return std::async(std::launch::async,
                      [this] {
                        NamedMutex other;
                        return other.Open(name_) == kOk && other.Lock({.timeout_ms = 0}) == kOk;
                      })
        .get();
  }

  const std::string name_ = NameOfThisTest();
  NamedMutex mutex_;
};

TEST_F(NamedMutexes, AreCreatedOnceAndOpenedAfterThat) {
  NamedMutex other;
  EXPECT_EQ(other.Open("nobody made this"), kNotFound);
  EXPECT_EQ(other.Create(name_), kAlreadyExists);
  // Neither failed call left a mutex in the object, so there is nothing to lock.
  EXPECT_EQ(other.Lock(), kUnavailable);
  EXPECT_EQ(other.Open(name_), kOk);

  // Windows keeps events and mutexes in one namespace, so this name can be neither created nor
  // opened as a mutex while the event lives.
  const UniqueHandle event = CreateNamedEvent("taken by an event");
  EXPECT_EQ(NamedMutex().OpenOrCreate("taken by an event"), kFailed);
}

TEST_F(NamedMutexes, ExcludeAnotherProcessUntilTheLastUnlock) {
  ChildProcess child(kMutexUser, {name_});
  ASSERT_EQ(mutex_.Lock(), kOk);
  ASSERT_EQ(mutex_.Lock(), kOk);
  mutex_.Unlock();
  EXPECT_EQ(child.Ask("try"), "busy");
  mutex_.Unlock();
  EXPECT_EQ(child.Ask("try"), "locked");
}

TEST_F(NamedMutexes, AreGivenUpOnAtTheLimitAndTakenOverFromAKilledOwner) {
  ChildProcess child(kMutexUser, {name_});
  ASSERT_EQ(child.Ask("try"), "locked");
  EXPECT_EQ(mutex_.Lock({.timeout_ms = 20}), kUnavailable);

  SimpleEvent give_up;
  ASSERT_EQ(give_up.Create(), kOk);
  // Set before the wait begins, so the guard has to come back without the mutex while the child
  // still owns it.
  give_up.Set();
  EXPECT_FALSE(NamedMutexGuard(mutex_, {.give_up = give_up.Handle()}));

  const std::jthread killer([&] { child.Kill(); });
  const NamedMutexGuard guard(mutex_, {.timeout_ms = kPatienceMs, .give_up = give_up.Handle()});
  EXPECT_TRUE(guard);
  EXPECT_FALSE(IsFree());
}

TEST_F(NamedMutexes, ClosingReleasesOnlyTheHoldsTakenThroughThatObject) {
  ASSERT_EQ(mutex_.Lock(), kOk);
  NamedMutex other;
  ASSERT_EQ(other.Open(name_), kOk);
  // This object took no hold, so closing it must not release the one that the same thread has
  // through the other object.
  other.Close();
  EXPECT_FALSE(IsFree());

  ASSERT_EQ(other.Open(name_), kOk);
  ASSERT_EQ(mutex_.Lock(), kOk);
  // Two holds are open by now and one close has to release both. The second object keeps the mutex
  // itself alive, so it would otherwise stay owned.
  mutex_.Close();
  EXPECT_TRUE(IsFree());
}

TEST_F(NamedMutexes, ATakeOverByAThreadThatInheritedTheDeadOwnersIdCountsAfresh) {
  DWORD dead_owner = 0;
  // The thread ends without unlocking, which leaves its hold on record in the object. A later
  // thread with the same id could be taken for the owner coming back: its lock would count as a
  // second hold, and its single unlock would not free the mutex.
  std::jthread([&] {
    ASSERT_EQ(mutex_.Lock(), kOk);
    dead_owner = GetCurrentThreadId();
  }).join();

  // The system gives the ids of ended threads out again, once it has enough of them spare.
  constexpr int kThreadsToTry = 5000;
  bool reused = false;
  for (int i = 0; i < kThreadsToTry && !reused; ++i) {
    // Each thread is joined before the next one starts, so the shared variables need no lock.
    std::jthread([&] {
      if (GetCurrentThreadId() != dead_owner) return;
      reused = true;
      ASSERT_EQ(mutex_.Lock(), kOk);
      mutex_.Unlock();
      EXPECT_FALSE(mutex_.IsHeldByThisThread());
    }).join();
  }
  if (!reused) GTEST_SKIP() << "no thread id was given out twice";
  EXPECT_TRUE(IsFree());
}

TEST_F(NamedMutexes, NobodyLosesTheRaceToCreateOne) {
  std::atomic<int> failures = 0;
  {
    // Leaving the block joins the threads, so the count is final when it is read.
    std::list<std::jthread> racers;
    for (int i = 0; i < 4; ++i) {
      racers.emplace_back([&] {
        for (int round = 0; round < 500; ++round) {
          // The temporary closes at once, so the name keeps vanishing: a racer may find it taken
          // when creating and gone when opening, and must still succeed.
          if (NamedMutex().OpenOrCreate("raced for") != kOk) ++failures;
          if (!CreateDeviceMutex("raced for too")) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(NamedMutexes, ADevicesMutexIsNamedAfterItsPath) {
  NamedMutex first;
  first.Adopt(CreateDeviceMutex(R"(\\?\hid#vid_5e1d)"));
  NamedMutex second;
  second.Adopt(CreateDeviceMutex(R"(\\?\hid#vid_5e1d)"));
  EXPECT_EQ(second.Lock(), kOk);
  // Each backslash of the path becomes an R, so \\?\hid turns into RR?Rhid; only the one after
  // Global stays.
  EXPECT_TRUE(UniqueHandle(OpenMutexA(SYNCHRONIZE, FALSE, R"(Global\RR?Rhid#vid_5e1d)")));

  const UniqueHandle long_one = CreateDeviceMutex(std::string(300, 'x'));
  // Of the 300 characters 256 are kept, not counting the prefix.
  const std::wstring long_name = L"Global\\" + std::wstring(256, 'x');
  EXPECT_TRUE(UniqueHandle(OpenMutexW(SYNCHRONIZE, FALSE, long_name.c_str())));
}

TEST_F(NamedMutexes, NamedEventsAreSharedTheSameWay) {
  EXPECT_FALSE(CreateNamedEvent(""));
  EXPECT_FALSE(OpenNamedEvent("event"));
  const UniqueHandle event = CreateNamedEvent("event");
  EXPECT_TRUE(SetEvent(OpenNamedEvent("event").Get()));
  // Creating an existing event opens it, and this wait uses up the signal, so the next one finds
  // none.
  EXPECT_EQ(WaitFor(CreateNamedEvent("event").Get(), {.timeout_ms = 0}), kOk);
  EXPECT_EQ(WaitFor(event.Get(), {.timeout_ms = 0}), kUnavailable);
}

TEST_F(NamedMutexes, ObjectsOfAnotherUserServeWithTheRightsTheyGrant) {
  const Sddl foreign("O:LSG:LSD:(A;;0x120007;;;WD)");
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, foreign.Descriptor(), FALSE};
  const UniqueHandle mutex(CreateMutexA(&attributes, FALSE, "Global\\their mutex"));
  const UniqueHandle event(CreateEventA(&attributes, FALSE, FALSE, "Global\\their event"));
  const UniqueHandle memory(
      CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 16, "their memory"));
  ASSERT_TRUE(mutex && event && memory);
  // Makes sure that full access is refused; otherwise the calls below would not show that they
  // manage with fewer rights.
  ASSERT_FALSE(UniqueHandle(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\their mutex")));

  NamedMutex ours;
  EXPECT_EQ(ours.Create("their mutex"), kAlreadyExists);
  EXPECT_EQ(ours.OpenOrCreate("their mutex"), kOk);
  EXPECT_TRUE(NamedMutexGuard(ours));
  EXPECT_TRUE(CreateDeviceMutex("their mutex"));
  EXPECT_TRUE(SetEvent(CreateNamedEvent("their event").Get()));
  EXPECT_TRUE(FileMapping::Open("their memory"));
}

}  // namespace
}  // namespace qx
