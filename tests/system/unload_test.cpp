// Loading and unloading the shipped DLL, and ending a process that has it loaded. The application
// is a child process, so that the simulator's threads and memory are not counted with it.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/process_notifier.h"
#include "platform/unique_handle.h"
#include "platform/worker_thread.h"
#include "simulator/hid_token.h"
#include "support/csp_client.h"
#include "support/peer.h"
#include "support/resource_use.h"
#include "support/slot_hold.h"
#include "system/stocked_token.h"

namespace qx::test {
namespace {

constexpr int kWarmUpRounds = 2;
constexpr int kRounds = 100;

// Takes the card, libcrypto's random generator and its error queue into use.
void UseModule(const LoadedModule& module) {
  Pkcs11Client client(module);
  ASSERT_EQ(client.p11->C_Initialize(nullptr), CKR_OK);
  client.OpenSession();
  client.Login();
  const CK_OBJECT_HANDLE key =
      client.Create(PublicKeyTemplate(TestKey()) + Attrs{{CKA_TOKEN, false}});
  EXPECT_EQ(client.Encrypt(key, AsBytes("secret"), {CKM_RSA_PKCS}).size(), 128U);
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS};
  EXPECT_EQ(client.p11->C_VerifyInit(client.session, &mechanism, key), CKR_OK);
  EXPECT_NE(client.p11->C_Verify(client.session, In("a"), 1, In(Bytes(128, 1)), 128), CKR_OK);
}

// One context is released, and CryptoAPI's own hold on the DLL goes with it.
void UseProvider() {
  constexpr Stock kStock;
  const ContextHandle context = Acquire(kStock.container);
  EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, TestKey(kStock.container_key)));
  EXPECT_EQ(EncryptPiece(GenKey(context, CALG_3DES), AsBytes("secret")).size(), 8U);
}

// The runtime takes its TLS index at the first exception, and a record for each thread that throws.
void ThrowInModule(const LoadedModule& module) {
  Pkcs11Client thrower(module);
  thrower.OpenSession();
  EXPECT_EQ(thrower.ProvokeException(), CKR_GENERAL_ERROR);
}

// The system tells a program of each thread that begins, and of each that ends by itself.
std::atomic<int> unended_threads = 1;

void NTAPI NoteThread(void* /*module*/, DWORD reason, void* /*reserved*/) {
  if (reason == DLL_THREAD_ATTACH) ++unended_threads;
  if (reason == DLL_THREAD_DETACH) --unended_threads;
}
[[gnu::used, gnu::section(".CRT$XLY")]] const PIMAGE_TLS_CALLBACK kThreadHook = NoteThread;

struct Resources {
  int free_tls_indices = CountFreeTlsIndices();  // First, because counting them takes memory once.
  int threads = CountThreads();
  int handles = CountOpenHandles();
  size_t heap_bytes = HeapBytesInUse();
};

DWORD WINAPI RunWork(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return 0;
}

// Returns once the thread has ended. Not a std::thread: the first time that two of those contend
// for their library's own lock, it creates an event that it keeps, which would be counted here.
void RunOnThreadThatEnds(std::function<void()> work) {
  const UniqueHandle thread(CreateThread(nullptr, 0, RunWork, &work, 0, nullptr));
  ASSERT_TRUE(thread);
  EXPECT_EQ(WaitForSingleObject(thread.Get(), INFINITE), WAIT_OBJECT_0);
}

// The module is used on a thread that outlives it, as in a host with a thread pool, and on one that
// ends first. No session is closed and nothing is finalised before it goes.
void LoadUseAndUnload() {
  std::optional<LoadedModule> module(std::in_place);
  std::atomic<bool> used = false;
  WorkerThread user;
  ASSERT_TRUE(user.Start([&] {
    UseModule(*module);
    UseProvider();
    used = true;
    static_cast<void>(WaitFor(user.StopEvent()));
  }));
  ASSERT_TRUE(WaitUntil([&] { return used.load(); }));
  RunOnThreadThatEnds([&] {
    UseProvider();
    ThrowInModule(*module);
  });
  ThrowInModule(*module);
  WriteLineToParent("used");
  ReadLineFromParent();
  module.reset();
  EXPECT_EQ(GetModuleHandleA(kModuleName), nullptr);
  WriteLineToParent("unloaded");
  ReadLineFromParent();
}

std::string NewHandles(const std::map<unsigned long, std::string>& before,
                       const std::map<unsigned long, std::string>& after) {
  std::string added;
  for (const auto& [value, what] : after) {
    const auto old = before.find(value);
    if (old == before.end() || old->second != what) {
      added += "\n  " + std::to_string(value) + " " + what;
    }
  }
  return added;
}

const ChildRole kCycles("cycles", [](const ChildArguments& /*arguments*/) {
  // What the system's DLLs lose when they are unloaded is not ours to count.
  for (const char* name : {"setupapi", "hid", "crypt32", "user32", "ole32", "rsaenh", "ws2_32"}) {
    LoadLibraryA(name);
  }
  for (int round = 0; round < kWarmUpRounds; ++round) LoadUseAndUnload();
  const std::map<unsigned long, std::string> handles_before = DescribeOpenHandles();
  const Resources before;
  for (int round = 0; round < kRounds; ++round) LoadUseAndUnload();
  // The threads of the last round have left the DLL, but may not have ended yet. Everything is
  // measured before a failure is reported, since reporting the first one costs a process a thread,
  // handles and some 5 KB of heap of its own.
  const bool threads_ended = WaitUntil([&] { return CountThreads() <= before.threads; });
  const bool handles_closed = WaitUntil([&] { return CountOpenHandles() <= before.handles; });
  const bool heap_freed = WaitUntil([&] { return HeapBytesInUse() <= before.heap_bytes; });
  const bool none_ended_by_force = WaitUntil([] { return unended_threads == CountThreads(); });
  const Resources after;
  EXPECT_TRUE(threads_ended) << after.threads - before.threads << " threads more";
  EXPECT_TRUE(handles_closed) << after.handles - before.handles << " handles more:"
                              << NewHandles(handles_before, DescribeOpenHandles());
  EXPECT_TRUE(heap_freed) << after.heap_bytes - before.heap_bytes << " bytes more";
  EXPECT_EQ(after.free_tls_indices, before.free_tls_indices);
  EXPECT_TRUE(none_ended_by_force) << "threads were ended by force";
  std::printf("handles %d, then %d; heap %zu, then %zu\n", before.handles, after.handles,
              before.heap_bytes, after.heap_bytes);
});

// What another process does to the slot while the module is unloaded.
enum class Obstacle { kNone, kHold, kHoldOverRemoval, kHoldOverInsertion };

class Unload : public testing::Test {
 protected:
  void SetUp() override {
    RegisterProvider();
    token_.Plug();
    Peer().Run([](Pkcs11Client& owner) {
      owner.OpenSession();
      owner.Login();
      StockToken(owner);
    });
  }

  void RunCycles() {
    using enum Obstacle;
    constexpr std::array kObstacles = {kHold, kNone, kHoldOverRemoval, kNone, kHoldOverInsertion};
    ChildProcess application(kCycles);
    for (int round = 0; round < kWarmUpRounds + kRounds; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(application.ReadLine(), "used");
      ASSERT_NO_FATAL_FAILURE(UnloadDespite(kObstacles.at(round % kObstacles.size()), application));
      token_.Plug();
      ASSERT_TRUE(sim::WaitForAnnouncements());
      application.WriteLine("go on");
    }
    EXPECT_EQ(application.Wait(4 * kPatienceMs), 0U);  // Time to find out what was left.
  }

  sim::HidToken token_;

 private:
  void UnloadDespite(Obstacle obstacle, ChildProcess& application) {
    if (obstacle == Obstacle::kHoldOverInsertion) token_.Unplug();
    std::optional<SlotHold> hold;
    if (obstacle != Obstacle::kNone) hold.emplace(1);
    if (obstacle == Obstacle::kHoldOverRemoval) LeavePending(SLOT_EVENT_TOKEN_REMOVED);
    if (obstacle == Obstacle::kHoldOverInsertion) LeavePending(SLOT_EVENT_TOKEN_INSERTED);
    ASSERT_EQ(application.Ask("unload"), "unloaded");
  }

  // Makes the watcher and the listeners wait for the slot. The watcher enters the change in the
  // table first, but its notice would come only afterwards, so this sends one in its stead.
  void LeavePending(uint32_t code) {
    SharedBlock table;
    ASSERT_EQ(table.Open(kEdition.guid + std::string("_slotmgr"), false), PlatformResult::kOk);
    const uint32_t sequence = table.Sequence();
    if (code == SLOT_EVENT_TOKEN_INSERTED) {
      token_.Plug(sim::Announce::kNoWait);
    } else {
      token_.Unplug(sim::Announce::kNoWait);
    }
    ASSERT_TRUE(WaitUntil([&] { return table.Sequence() != sequence; }));

    ProcessNotifier notifier;
    ASSERT_EQ(notifier.Open(kEdition.guid + std::string("_process_notify")), PlatformResult::kOk);
    const std::array<uint32_t, 5> notice = {code, 12, 1, code, 0};
    // The second goes out when the first has been taken.
    notifier.Send(ProcessNotifier::kAllProcesses, BytesOf(notice));
    notifier.Send(ProcessNotifier::kAllProcesses, BytesOf(notice));
  }
};

// Two suites, which run side by side.
using UnloadAlone = Unload;
using UnloadBesideAnotherProcess = Unload;

TEST_F(UnloadAlone, LeavesNoThreadMemoryHandleOrTlsIndex) { RunCycles(); }

TEST_F(UnloadBesideAnotherProcess, LeavesNothingAndDoesNotDisturbIt) {
  Peer peer;
  ASSERT_TRUE(WaitUntil([&] { return sim::WatcherPid() == peer.Process().Pid(); }));
  RunCycles();
  peer.Run([](Pkcs11Client& client) {
    client.OpenSession();
    client.Login();
    ExpectAllKeysSign(client);
    while (client.PollEvent()) {
    }
  });
  token_.Unplug();
  EXPECT_EQ(peer.NextEvent(), Event{SLOT_EVENT_TOKEN_REMOVED});
}

// The follower is reading a token that answers slowly, and gives up at once.
const ChildRole kUnloadsWhileReading(
    "unloads while reading", [](const ChildArguments& /*arguments*/) {
      // The system's DLLs keep threads of their own once they have been used.
      std::optional<LoadedModule> module;
      const auto load = [&module] {
        module.emplace();
        EXPECT_EQ(Pkcs11Client(*module).p11->C_Initialize(nullptr), CKR_OK);
      };
      load();
      module.reset();
      const int threads_before = CountThreads();
      load();
      WriteLineToParent("loaded");
      ReadLineFromParent();
      const auto start = std::chrono::steady_clock::now();
      module.reset();
      const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      EXPECT_EQ(GetModuleHandleA(kModuleName), nullptr);
      EXPECT_LT(taken, std::chrono::milliseconds(2000));
      std::printf("unloaded in %lld ms\n", static_cast<long long>(taken.count()));
      EXPECT_TRUE(WaitUntil([&] { return CountThreads() <= threads_before; }));
      EXPECT_TRUE(WaitUntil([] { return unended_threads == CountThreads(); }))
          << "threads were ended by force";
      WriteLineToParent("unloaded");
    });

TEST(UnloadWhileReading, IsPromptAndEndsEveryThread) {
  sim::HidToken token;
  token.SetLatency(std::chrono::milliseconds(1000));
  ChildProcess application(kUnloadsWhileReading);
  ASSERT_EQ(application.ReadLine(), "loaded");
  ASSERT_TRUE(WaitUntil([&] { return sim::WatcherPid() == application.Pid(); }));
  token.Plug(sim::Announce::kNoWait);
  // Its customer code, and then the follower's first command.
  ASSERT_TRUE(WaitUntil([&] { return token.Count() >= 2; }));
  EXPECT_EQ(application.Ask("unload"), "unloaded");
  EXPECT_EQ(application.Wait(), 0U);
}

// One thread is in the middle of a card command and another waits for an event.
const ChildRole kExitsBusy("exits busy", [](const ChildArguments& /*arguments*/) {
  static Pkcs11Client client;
  ASSERT_EQ(client.p11->C_Initialize(nullptr), CKR_OK);
  client.OpenSession();
  std::thread([] {
    for (CK_SLOT_ID slot = 0;;) client.p11->C_WaitForSlotEvent(0, &slot, nullptr);
  }).detach();
  std::thread([] {
    for (Bytes random(800);;) client.p11->C_GenerateRandom(client.session, random.data(), 800);
  }).detach();
  ReadLineFromParent();
});

TEST(ProcessExit, NeitherHangsNorCrashesWhileThreadsAreInTheModule) {
  sim::HidToken token;
  token.Plug();
  Peer survivor;
  ChildProcess application(kExitsBusy);
  ASSERT_TRUE(WaitUntil([&] { return token.Count(sim::Ins::kGetChallenge) > 10; }));

  EXPECT_EQ(application.Wait(), 0U);
  survivor.Run([](Pkcs11Client& client) {
    client.OpenSession();
    client.Login();
  });
}

}  // namespace
}  // namespace qx::test
