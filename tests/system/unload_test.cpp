// Loading and unloading the shipped DLL, and ending a process that has it loaded. The application
// is a child process, so that the simulator's threads and memory are not counted with it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/worker_thread.h"
#include "simulator/hid_token.h"
#include "support/peer.h"
#include "support/resource_use.h"
#include "support/slot_hold.h"

namespace qx::test {
namespace {

constexpr int kWarmUpRounds = 2;
constexpr int kRounds = 50;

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

struct Resources {
  int free_tls_indices = CountFreeTlsIndices();  // First, because counting them takes memory once.
  int threads = CountThreads();
  int handles = CountOpenHandles();
  size_t heap_bytes = HeapBytesInUse();
};

// The module is used on a thread that outlives it, as in a host with a thread pool, and nothing is
// closed or finalised before it goes.
void LoadUseAndUnload() {
  std::optional<LoadedModule> module(std::in_place);
  std::atomic<bool> used = false;
  WorkerThread user;
  ASSERT_TRUE(user.Start([&] {
    UseModule(*module);
    used = true;
    static_cast<void>(WaitFor(user.StopEvent()));
  }));
  ASSERT_TRUE(WaitUntil([&] { return used.load(); }));
  Pkcs11Client thrower(*module);  // The runtime takes its TLS index at the first exception.
  thrower.OpenSession();
  EXPECT_EQ(thrower.ProvokeException(), CKR_GENERAL_ERROR);
  WriteLineToParent("used");
  ReadLineFromParent();
  module.reset();
  EXPECT_EQ(GetModuleHandleA(kModuleName), nullptr);
  WriteLineToParent("unloaded");
  ReadLineFromParent();
}

const ChildRole kCycles("cycles", [](const ChildArguments& /*arguments*/) {
  // What the system's DLLs lose when they are unloaded is not ours to count.
  for (const char* name : {"setupapi", "hid", "crypt32", "user32", "ole32", "rsaenh", "ws2_32"}) {
    LoadLibraryA(name);
  }
  for (int round = 0; round < kWarmUpRounds; ++round) LoadUseAndUnload();
  const Resources before;
  for (int round = 0; round < kRounds; ++round) LoadUseAndUnload();
  // The threads of the last round have left the DLL, but may not have ended yet.
  EXPECT_TRUE(WaitUntil([&] { return CountThreads() <= before.threads; }));
  EXPECT_TRUE(WaitUntil([&] { return CountOpenHandles() <= before.handles; }));
  EXPECT_TRUE(WaitUntil([&] { return HeapBytesInUse() <= before.heap_bytes; }))
      << HeapBytesInUse() - before.heap_bytes << " bytes more";
  EXPECT_EQ(CountFreeTlsIndices(), before.free_tls_indices);
});

// Every fifth unloading finds the slot held by another process.
void RunCycles() {
  ChildProcess application(kCycles);
  for (int round = 0; round < kWarmUpRounds + kRounds; ++round) {
    ASSERT_EQ(application.ReadLine(), "used") << "round " << round;
    std::optional<SlotHold> hold;
    if (round % 5 == 0) hold.emplace(1);
    ASSERT_EQ(application.Ask("unload"), "unloaded") << "round " << round;
    hold.reset();
    application.WriteLine("go on");
  }
  EXPECT_EQ(application.Wait(4 * kPatienceMs), 0U);  // Time to find out what was left, if anything.
}

TEST(UnloadAlone, LeavesNoThreadMemoryHandleOrTlsIndex) {
  sim::HidToken token;
  token.Plug();
  RunCycles();
}

TEST(UnloadBesideAnotherProcess, LeavesNothingAndDoesNotDisturbIt) {
  sim::HidToken token;
  token.Plug();
  Peer peer;
  ASSERT_TRUE(WaitUntil([] { return sim::WatcherCount() == 1; }));
  RunCycles();
  token.Unplug();
  EXPECT_EQ(peer.NextEvent(), Event{SLOT_EVENT_TOKEN_REMOVED});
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
