// Tearing a slot manager down as FreeLibrary does: under the loader lock, whatever others hold.
#include <gmock/gmock.h>

#include "platform/system_library.h"
#include "token/slot_host.h"

// After the Windows API.
#include <tlhelp32.h>

namespace qx {
namespace {

using sim::Announce;

class LoaderLock {
 public:
  LoaderLock() { ntdll_.Find<LockFunction>("LdrLockLoaderLock")(0, nullptr, &cookie_); }
  ~LoaderLock() { ntdll_.Find<UnlockFunction>("LdrUnlockLoaderLock")(0, cookie_); }

 private:
  using LockFunction = LONG WINAPI(ULONG, ULONG*, ULONG_PTR*);
  using UnlockFunction = LONG WINAPI(ULONG, ULONG_PTR);

  SystemLibrary ntdll_{"ntdll.dll"};
  ULONG_PTR cookie_ = 0;
};

std::vector<UniqueHandle> OwnThreads() {
  std::vector<UniqueHandle> threads;
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry = {.dwSize = sizeof entry};
  for (BOOL more = Thread32First(snapshot.Get(), &entry); more;
       more = Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    threads.emplace_back(OpenThread(SYNCHRONIZE, FALSE, entry.th32ThreadID));
  }
  return threads;
}

size_t CountEnded(const std::vector<UniqueHandle>& threads) {
  return std::ranges::count_if(threads, [](const UniqueHandle& thread) {
    return WaitFor(thread.Get(), {.timeout_ms = 0}) == PlatformResult::kOk;
  });
}

// The host runs in a process without simulator threads, so every thread that ends is its own.
const ChildRole kUnloader("unloader", [](const ChildArguments& /*arguments*/) {
  auto host = std::make_unique<SlotHost>(Monitor::kOn);
  WriteLineToParent("loaded");
  ReadLineFromParent();
  std::vector<UniqueHandle> threads;
  {
    const LoaderLock loader_lock;
    threads = OwnThreads();
    WriteLineToParent("locked");
    ReadLineFromParent();
    host.reset();
    // A thread cannot end while the lock is held, except by force.
    EXPECT_EQ(CountEnded(threads), 0U);
  }
  EXPECT_TRUE(WaitUntil([&] { return CountEnded(threads) >= 2; }));
  WNDCLASSA window_class;
  EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(nullptr), kWatcherClass, &window_class));
  WriteLineToParent("unloaded");
  ReadLineFromParent();
});

class Unloader : public ChildProcess {
 public:
  Unloader() : ChildProcess(kUnloader) { EXPECT_EQ(ReadLine(), "loaded"); }
  Unloader(const Unloader&) = delete;
  Unloader& operator=(const Unloader&) = delete;
  ~Unloader() { EXPECT_EQ(Wait(), 0U); }

  void TakeLoaderLock() { EXPECT_EQ(Ask(""), "locked"); }
  void Finish() { EXPECT_EQ(Ask(""), "unloaded"); }
  void Unload() {
    TakeLoaderLock();
    Finish();
  }
};

bool HasWindow(DWORD pid) {
  HWND window = nullptr;
  while ((window = FindWindowExA(nullptr, window, nullptr, nullptr)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == pid) return true;
  }
  return false;
}

size_t CountOwnHandles() {
  size_t count = 0;
  for (uintptr_t handle = 4; handle < 0x1000; handle += 4) {
    DWORD flags = 0;
    count += GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != FALSE;
  }
  return count;
}

const ChildRole kReloader("reloader", [](const ChildArguments& /*arguments*/) {
  const auto load_and_unload = [] { EXPECT_EQ(SlotHost(Monitor::kOn).Labels(), "A - - -"); };
  load_and_unload();  // The system keeps some handles of its own from the first time.
  const size_t handles = CountOwnHandles();
  load_and_unload();
  load_and_unload();
  EXPECT_LE(CountOwnHandles(), handles);
});

TEST(Unloading, WatcherGivesUpWaitingForASlotAndStillTellsOfTheRemoval) {
  PluggedToken token(0, {});
  Unloader watcher;
  SlotHost dialog(Monitor::kOff);
  {
    const SlotLockGuard lock(dialog.At(1));
    NamedMutex global;
    ASSERT_EQ(global.Open(std::string(kEdition.guid) + "_global_mtx"), PlatformResult::kOk);
    const NamedMutexGuard starting_process(global);

    token.Unplug(Announce::kNoWait);
    ASSERT_TRUE(WaitUntil([&] { return !dialog.Manager().OccupantOf(1); }));
    watcher.Unload();
    EXPECT_FALSE(HasWindow(watcher.Pid()));
  }
  EXPECT_EQ(dialog.Events(1), "-1");
}

// The next watcher may be waiting for its turn already, or start later.
TEST(Unloading, ArrivalThatTheWatcherCouldNotCheckIsLeftToTheNext) {
  for (const Monitor next : {Monitor::kOff, Monitor::kOn}) {
    SCOPED_TRACE(next == Monitor::kOn ? "next watcher waiting" : "next watcher starting later");
    Unloader watcher;
    ASSERT_TRUE(BecomesWatcher(watcher.Pid()));
    SlotHost dialog(next);
    ASSERT_EQ(dialog.At(1).Lock(), CKR_OK);
    const PluggedToken token(0, {.label = "A"}, Announce::kNoWait);
    ASSERT_TRUE(WaitUntil([&] { return dialog.Manager().OccupantOf(1).has_value(); }));
    watcher.Unload();
    EXPECT_TRUE(dialog.Manager().OccupantOf(1));

    dialog.At(1).Unlock();
    if (next == Monitor::kOff) dialog.Manager().StartMonitor();
    EXPECT_EQ(dialog.Events(1), "+1");
    EXPECT_EQ(dialog.Labels(), "A - - -");
  }
}

TEST(Unloading, ThreadsThatWaitForTheirTurnAndForASlotLeaveByThemselves) {
  PluggedToken token(0, {});
  SlotHost watcher(Monitor::kOn);
  Unloader waiting;
  // A window whose thread reads no messages would hang every broadcast on the desktop.
  EXPECT_FALSE(HasWindow(waiting.Pid()));

  // The second notice goes out only when the listener has taken the first, which makes it wait.
  const SlotLockGuard lock(watcher.At(1));
  token.Unplug(Announce::kNoWait);
  ASSERT_TRUE(WaitUntil([&] { return !watcher.Manager().OccupantOf(1); }));
  watcher.At(1).PostNotice(SLOT_EVENT_TOKEN_REMOVED, 0);
  watcher.At(1).PostNotice(SLOT_EVENT_LABEL_CHANGED, 0);
  waiting.Unload();
}

TEST(Unloading, TurnThatComesAtTheSameMomentNeedsNoLoaderLock) {
  Peer watcher(Monitor::kOn);
  Unloader heir;
  SlotHost bystander(Monitor::kOff);
  const PluggedToken token(0, {}, Announce::kNever);
  heir.TakeLoaderLock();
  EXPECT_EQ(watcher.Wait(), 0U);
  EXPECT_EQ(bystander.Events(1), "+1");
  EXPECT_TRUE(BecomesWatcher(heir.Pid()));
  heir.Finish();
}

TEST(Unloading, LeavesNoHandleBehind) {
  const PluggedToken token(0, {.label = "A"});
  EXPECT_EQ(ChildProcess(kReloader).Wait(), 0U);
}

}  // namespace
}  // namespace qx
