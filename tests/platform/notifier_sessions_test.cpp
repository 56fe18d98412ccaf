// The channel between processes of two logon sessions, each of which reads the table of processes
// in its own copy of the block. remote_desktop.sh runs this program.
#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/process_notifier.h"
#include "platform/test_names.h"
#include "support/remote_desktop.h"
#include "support/unlisted_sessions.h"

namespace qx {
namespace {

constexpr size_t kCountOffset = ProcessNotifier::kMessageSize;
constexpr size_t kPidsOffset = kCountOffset + 4;
// Ids of processes that have died, which a writer drops from the table one at a time, each time
// moving the ids behind them, those of the live processes among them.
constexpr uint32_t kDeadPids = 100;
constexpr uint32_t kFirstDeadPid = 0x7F000000;
constexpr UINT kCutExitCode = 77;
constexpr size_t kDataSize = 4096;  // Of the channel's block.

uint32_t NumberAt(ByteView bytes, size_t offset) {
  uint32_t number = 0;
  std::memcpy(&number, &bytes[offset], sizeof number);
  return number;
}

std::string CopyName(uint32_t session, const std::string& name) {
  return "Session\\" + std::to_string(session) + '\\' + name + "_shm";
}

uint32_t OwnSession() { return TerminalServices::System().OwnSessionId().value_or(~0U); }

// Registers, and keeps the texts that reach it, in order. Besides sending and hearing, it can make
// its own session lists fail or work again ("lists fail", "lists work"), and tell all it heard.
const ChildRole kListener("listener", [](const ChildArguments& arguments) {
  std::mutex mutex;
  std::vector<std::string> heard;
  ProcessNotifier notifier;
  ASSERT_EQ(notifier.Open(arguments[0]), PlatformResult::kOk);
  notifier.SetCallback([&](ByteView message) {
    const std::scoped_lock lock(mutex);
    heard.emplace_back(TextUpToNul(message));
  });
  ASSERT_EQ(notifier.Register(), PlatformResult::kOk);
  WriteLineToParent(std::to_string(OwnSession()));
  while (const auto command = ReadLineFromParent()) {
    const std::string text = command->substr(command->find(' ') + 1);
    if (command->starts_with("send ")) {
      EXPECT_EQ(notifier.Send(ProcessNotifier::kAllProcesses, AsBytesWithNul(text)),
                PlatformResult::kOk);
      WriteLineToParent("sent");
    } else if (command->starts_with("lists ")) {
      SetEnvironmentVariableA(kUnlistedSessionsVariable, text == "fail" ? "1" : nullptr);
      WriteLineToParent("done");
    } else if (*command == "all") {
      const std::scoped_lock lock(mutex);
      std::string all;
      for (const std::string& each : heard) all += each + ';';
      WriteLineToParent(all);
    } else {
      const bool has = WaitUntil(
          [&] {
            const std::scoped_lock lock(mutex);
            return std::ranges::find(heard, text) != heard.end();
          },
          kPatienceMs / 2);  // So that the answer comes before the parent tires of waiting.
      WriteLineToParent(has ? "heard" : "not heard");
    }
  }
});

// Put in front of the live processes' ids, through the shared block, as its writers do.
void PlantDeadPids(SharedBlock& block) {
  const SharedBlockLockGuard lock(block);
  ASSERT_TRUE(lock);
  const MutableByteView data = block.Data();
  std::vector<uint32_t> pids;
  for (uint32_t index = 0; index < kDeadPids; ++index) pids.push_back(kFirstDeadPid + index);
  for (uint32_t index = 0; index < NumberAt(data, kCountOffset); ++index) {
    const uint32_t pid = NumberAt(data, kPidsOffset + 4 * index);
    if (pid < kFirstDeadPid) pids.push_back(pid);
  }
  std::memcpy(&data[kPidsOffset], pids.data(), 4 * pids.size());
  const auto count = static_cast<uint32_t>(pids.size());
  std::memcpy(&data[kCountOffset], &count, sizeof count);
  block.Publish();
}

// Ends this process in the middle of a push into one copy of a block, after a number of writes
// into the views of that copy that the program maps from now on. Until then each such view is
// read-only, and each write is let through alone: the processor stops again right after it. A
// writer looks at the copy before it pushes, through a view of its own. The program's calls of
// two system functions are led through here, to find the view.
class PushCutter {
 public:
  static void Arm(const std::string& copy_name, size_t writes) {
    Redirect("OpenFileMappingA", &OpenMapping, open_);
    Redirect("MapViewOfFile", &MapView, map_);
    AddVectoredExceptionHandler(1, &OnException);
    copy_name_ = copy_name;
    writes_left_ = writes;
  }

 private:
  using OpenFunction = decltype(OpenFileMappingA);
  using MapFunction = decltype(MapViewOfFile);
  static constexpr DWORD kTrapFlag = 0x100;

  // NOLINTBEGIN: the import table is reached through the image's own offsets.
  template <typename Function>
  static void Redirect(const char* name, Function* hook, Function*& original) {
    auto* const base = reinterpret_cast<uint8_t*>(GetModuleHandleA(nullptr));
    const auto* const headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY imports =
        headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
      if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), "kernel32.dll") != 0) {
        continue;
      }
      auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        const auto* named =
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal) || std::strcmp(named->Name, name) != 0) {
          continue;
        }
        DWORD protection = 0;
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
        original = reinterpret_cast<Function*>(slots->u1.Function);
        slots->u1.Function = reinterpret_cast<uintptr_t>(hook);
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
        return;
      }
    }
    ADD_FAILURE() << "the program does not import " << name;
  }
  // NOLINTEND

  static HANDLE WINAPI OpenMapping(DWORD access, BOOL inherit, const char* name) {
    const HANDLE mapping = open_(access, inherit, name);
    if (name == copy_name_) copy_ = mapping;
    return mapping;
  }

  static void* WINAPI MapView(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T size) {
    void* const view = map_(mapping, access, high, low, size);
    MEMORY_BASIC_INFORMATION region{};
    if (view != nullptr && mapping == copy_ && VirtualQuery(view, &region, sizeof region) != 0) {
      view_ = view;
      view_size_ = region.RegionSize;
      Protect(PAGE_READONLY);
    }
    return view;
  }

  static void Protect(DWORD protection) {
    DWORD old = 0;
    VirtualProtect(view_, view_size_, protection, &old);
  }

  static LONG CALLBACK OnException(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && letting_through_) {
      letting_through_ = false;
      Protect(PAGE_READONLY);
      return EXCEPTION_CONTINUE_EXECUTION;
    }
    const auto address = record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0;
    const auto begin = reinterpret_cast<uintptr_t>(view_);
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || view_ == nullptr || address < begin ||
        address >= begin + view_size_) {
      return EXCEPTION_CONTINUE_SEARCH;
    }
    if (writes_left_-- == 0) TerminateProcess(GetCurrentProcess(), kCutExitCode);
    letting_through_ = true;
    Protect(PAGE_READWRITE);
    exception->ContextRecord->EFlags |= kTrapFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
  }

  static inline OpenFunction* open_ = nullptr;
  static inline MapFunction* map_ = nullptr;
  static inline std::string copy_name_;
  static inline HANDLE copy_ = nullptr;
  static inline void* view_ = nullptr;
  static inline size_t view_size_ = 0;
  static inline size_t writes_left_ = 0;
  static inline bool letting_through_ = false;
};

// Drops the dead processes from the table, which the channel pushes to the other session after
// each change, and dies in the middle of the first push.
const ChildRole kDoomedWriter("doomed writer", [](const ChildArguments& arguments) {
  const std::string& name = arguments[0];
  ProcessNotifier notifier;
  SharedBlock planter;
  ASSERT_EQ(notifier.Open(name), PlatformResult::kOk);
  ASSERT_EQ(planter.Open(name, false), PlatformResult::kOk);
  PlantDeadPids(planter);
  PushCutter::Arm(CopyName(std::stoul(arguments[1]), name), std::stoul(arguments[2]));
  EXPECT_TRUE(notifier.CountLivePeers().has_value());
  ADD_FAILURE() << "no push was cut";
});

// How far the push into the other copy gets before the writer dies, in writes, which the copy
// makes a byte at a time: spread over the whole block, and closer together where the live
// processes' ids lie, just behind the dead ones.
constexpr std::array<size_t, 12> kCuts = {0,    1000, 2048, 2050, 2100, 2300,
                                          2440, 2450, 2454, 2460, 3000, 4094};

struct Case {
  const char* name;
  Desktop doomed;
  std::array<Desktop, 2> listeners;
};

void PrintTo(const Case& notice, std::ostream* out) { *out << notice.name; }

constexpr std::array kCases = {
    Case{"WriterOnTheConsole", Desktop::kConsole, {Desktop::kConsole, Desktop::kRemote}},
    Case{"WriterOverRemoteDesktop", Desktop::kRemote, {Desktop::kConsole, Desktop::kRemote}},
    // When it dies, so does its session's copy, the one that it had finished.
    Case{"WriterAloneOnTheConsole", Desktop::kConsole, {Desktop::kRemote, Desktop::kRemote}},
    Case{"WriterAloneOverRemoteDesktop", Desktop::kRemote, {Desktop::kConsole, Desktop::kConsole}},
};

struct Listener {
  Listener(Desktop where, const std::string& name)
      : desktop(where), process(kListener, {name}, EnvironmentOf(where)) {
    EXPECT_EQ(process.ReadLine(), std::to_string(SessionOf(where)));
  }

  Desktop desktop;
  ChildProcess process;
};

// Whoever takes the lock next, as this does, finds the copies that are left alike. This session
// may have none left.
void ExpectCopiesAlikeOnceLocked(const std::string& name) {
  SharedBlock block;
  ASSERT_EQ(block.Create(name, kDataSize, false), PlatformResult::kOk);
  const SharedBlockLockGuard lock(block);
  std::vector<Bytes> copies;
  for (const uint32_t session : {kConsoleSession, kRemoteSession}) {
    const auto copy = FileMapping::Open(CopyName(session, name));
    if (!copy) continue;
    const ByteView whole = copy->View().first(sizeof(SharedBlockHeader) + kDataSize);
    copies.emplace_back(whole.begin(), whole.end());
  }
  ASSERT_FALSE(copies.empty());
  EXPECT_THAT(copies, testing::Each(copies.front()));
}

using NoticesAcrossSessions = testing::TestWithParam<Case>;

// Each cut on a channel of its own, whose listeners registered before the dead processes came.
TEST_P(NoticesAcrossSessions, AWriterKilledInTheMiddleOfAPushCutsNobodyOff) {
  const Desktop doomed = GetParam().doomed;
  const Desktop other = doomed == Desktop::kConsole ? Desktop::kRemote : Desktop::kConsole;
  for (const size_t cut : kCuts) {
    const std::string when = "after a cut at " + std::to_string(cut);
    const std::string name = NameOfThisTest() + '_' + std::to_string(cut);
    std::list<Listener> listeners;
    for (const Desktop desktop : GetParam().listeners) listeners.emplace_back(desktop, name);
    ChildProcess writer(kDoomedWriter,
                        {name, std::to_string(SessionOf(other)), std::to_string(cut)},
                        EnvironmentOf(doomed));
    ASSERT_EQ(writer.Wait(), kCutExitCode) << when;
    ExpectCopiesAlikeOnceLocked(name);

    // Those of the session whose copy the writer was writing speak first, as they read that copy.
    listeners.sort([doomed](const Listener& a, const Listener& b) {
      return (a.desktop == doomed) < (b.desktop == doomed);
    });
    for (Listener& sender : listeners) {
      const std::string text = when + ", from " + NameOf(sender.desktop);
      ASSERT_EQ(sender.process.Ask("send " + text), "sent");
      for (Listener& listener : listeners) {
        if (&listener != &sender) {
          EXPECT_EQ(listener.process.Ask("hear " + text), "heard")
              << NameOf(listener.desktop) << ", " << text;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, NoticesAcrossSessions, testing::ValuesIn(kCases),
                         testing::PrintToStringParamName());

// A listener in the session of the parameter, whose pushes are to fail, and one in the other.
class NoticesThroughAFailedPush : public testing::TestWithParam<Desktop> {
 protected:
  const std::string name_ = NameOfThisTest();
  Listener sender_{GetParam(), name_};
  Listener other_{GetParam() == Desktop::kConsole ? Desktop::kRemote : Desktop::kConsole, name_};
};

// The sender's pushes reach no other session, so the listener there is woken while its copy still
// holds the message before.
TEST_P(NoticesThroughAFailedPush, ReachTheOtherSessionOnceAndNeverAsTheMessageBefore) {
  ASSERT_EQ(sender_.process.Ask("send before"), "sent");
  ASSERT_EQ(other_.process.Ask("hear before"), "heard");

  ASSERT_EQ(sender_.process.Ask("lists fail"), "done");
  for (const char* text : {"send first", "send second"}) {
    ASSERT_EQ(sender_.process.Ask(text), "sent");
  }
  EXPECT_EQ(other_.process.Ask("hear second"), "heard");
  EXPECT_EQ(other_.process.Ask("all"), "before;first;second;");
}

// The last message before the failed push is the other's own, which its listener was never woken
// for, so it must not take it for the message that it is woken for.
TEST_P(NoticesThroughAFailedPush, ReachAProcessWhoseOwnMessageWasTheLast) {
  ASSERT_EQ(other_.process.Ask("send own"), "sent");
  ASSERT_EQ(sender_.process.Ask("hear own"), "heard");

  ASSERT_EQ(sender_.process.Ask("lists fail"), "done");
  ASSERT_EQ(sender_.process.Ask("send after"), "sent");
  EXPECT_EQ(other_.process.Ask("hear after"), "heard");
  EXPECT_EQ(other_.process.Ask("all"), "after;");
}

INSTANTIATE_TEST_SUITE_P(, NoticesThroughAFailedPush,
                         testing::Values(Desktop::kConsole, Desktop::kRemote), DesktopTestName);

}  // namespace
}  // namespace qx
