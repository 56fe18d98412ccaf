#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/named_mutex.h"
#include "platform/simple_event.h"
#include "support/child_process.h"
#include "support/resource_use.h"

namespace qx {
namespace {

constexpr const char* kModuleName = "threaded_module.dll";

HMODULE LoadModuleAndStartItsThreads(int& clean_stops) {
  HMODULE module = LoadLibraryA(kModuleName);
  const auto start = reinterpret_cast<bool (*)(int&)>(GetProcAddress(module, "StartThreads"));
  EXPECT_TRUE(start != nullptr && start(clean_stops));
  return module;
}

const ChildRole kExitsWithThreads("exits with threads", [](const ChildArguments& /*arguments*/) {
  static int clean_stops = 0;
  LoadModuleAndStartItsThreads(clean_stops);
});

TEST(WorkerThreads, StopWaitsForTheProcedureAndAllowsARestart) {
  WorkerThread worker;
  EXPECT_TRUE(worker.Stop(0));
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> finished = false;
    ASSERT_TRUE(
        worker.Start([&] { finished = WaitUntil([&] { return worker.StopRequested(); }); }));
    EXPECT_FALSE(worker.Wait(0));
    EXPECT_FALSE(worker.Start([] {}));
    EXPECT_TRUE(worker.Stop(kPatienceMs));
    EXPECT_TRUE(finished);
  }
}

TEST(WorkerThreads, AProcedureThatSleepsElsewhereIsWokenAndMayThrow) {
  SimpleEvent event;
  ASSERT_EQ(event.Create(), PlatformResult::kOk);
  std::atomic<DWORD> id = 0;
  WorkerThread worker;
  ASSERT_TRUE(worker.Start(
      [&] {
        id = GetCurrentThreadId();
        if (event.Wait() == PlatformResult::kOk) throw std::runtime_error("woken");
      },
      [&] { event.Set(); }));
  ASSERT_TRUE(WaitUntil([&] { return id != 0; }));
  const UniqueHandle thread(OpenThread(SYNCHRONIZE, FALSE, id));

  EXPECT_TRUE(worker.Stop(kPatienceMs));
  EXPECT_EQ(WaitFor(thread.Get(), {.timeout_ms = kPatienceMs}), PlatformResult::kOk);
}

TEST(WorkerThreads, AThreadThatWillNotStopIsEndedByForce) {
  NamedMutex mutex;
  ASSERT_EQ(mutex.Create("held by a deaf thread"), PlatformResult::kOk);
  std::atomic<bool> holding = false;
  WorkerThread worker;
  ASSERT_TRUE(worker.Start([&] {
    holding = mutex.Lock() == PlatformResult::kOk;
    Sleep(INFINITE);
  }));
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));

  EXPECT_FALSE(worker.Stop(20));
  EXPECT_EQ(mutex.Lock({.timeout_ms = kPatienceMs}), PlatformResult::kOk);
  mutex.Unlock();
  EXPECT_FALSE(mutex.IsHeldByThisThread());
}

TEST(WorkerThreads, ADllCanStopItsThreadsWhileItIsUnloadedAndLeavesNothing) {
  constexpr int kRounds = 50;
  int clean_stops = 0;
  FreeLibrary(LoadModuleAndStartItsThreads(clean_stops));
  const int handles = CountOpenHandles();
  const size_t heap = HeapBytesInUse();
  for (int round = 1; round < kRounds; ++round) {
    FreeLibrary(LoadModuleAndStartItsThreads(clean_stops));
    ASSERT_EQ(GetModuleHandleA(kModuleName), nullptr);
  }
  EXPECT_EQ(clean_stops, kRounds);
  EXPECT_TRUE(WaitUntil([&] { return CountOpenHandles() <= handles; }));
  EXPECT_TRUE(WaitUntil([&] { return HeapBytesInUse() <= heap; })) << HeapBytesInUse() - heap;
}

TEST(WorkerThreads, AProcessCanExitWhileTheyRun) {
  EXPECT_EQ(ChildProcess(kExitsWithThreads).Wait(), 0U);
}

}  // namespace
}  // namespace qx
