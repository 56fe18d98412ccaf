#include "simulator/windows/announcements.h"

#include "platform/windows.h"

#include <dbt.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/critical_section.h"
#include "simulator/windows/device_interface.h"
#include "simulator/windows/require.h"

namespace qx::sim {
namespace {

constexpr const char* kWatcherClass = "WNDCLS_4D2E8A61C3F94B07915E2AD6C0B7F358";
constexpr DWORD kPatienceMs = 20'000;

std::vector<HWND> FindWatchers() {
  std::vector<HWND> windows;
  HWND window = nullptr;
  while ((window = FindWindowExA(nullptr, window, kWatcherClass, nullptr)) != nullptr) {
    windows.push_back(window);
  }
  return windows;
}

struct Announcement {
  UINT message;
  WPARAM event;
  Bytes record;
  std::vector<HWND> windows;
};

// Sends the announcements one at a time, in the order in which they were made, from a thread of
// its own. A message that carries a record can only be sent, not posted, and a send that times out
// is withdrawn, so the thread waits for each watcher however long that takes. It is a thread of the
// system's: the C++ runtime's thread library has been seen to lose a detached thread, or to start
// it without its work, on a machine that was many times overloaded.
class Announcer {
 public:
  // Never destroyed, since its thread runs until the process ends.
  static Announcer& Instance() {
    static Announcer* const announcer = new Announcer;
    return *announcer;
  }

  void Queue(Announcement announcement) {
    {
      const CriticalSectionGuard guard(lock_);
      waiting_.push_back(std::move(announcement));
      ++queued_;
    }
    SetEvent(work_);
  }

  // Whether all that were queued before the call have been delivered within the time.
  bool WaitForQueued() {
    const uint64_t target = Read(queued_);
    const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
    while (Read(delivered_) < target) {
      if (GetTickCount64() >= deadline) return false;
      Sleep(1);
    }
    return true;
  }

 private:
  Announcer() : work_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    Require(work_ != nullptr, "CreateEvent");
    const HANDLE thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    Require(thread != nullptr, "CreateThread");
    CloseHandle(thread);
  }

  static DWORD WINAPI Run(void* self) {
    static_cast<Announcer*>(self)->Serve();
    return 0;
  }

  [[noreturn]] void Serve() {
    for (;;) {
      WaitForSingleObject(work_, INFINITE);
      while (std::optional<Announcement> next = Take()) {
        const LPARAM parameter =
            next->record.empty() ? 0 : reinterpret_cast<LPARAM>(next->record.data());
        for (HWND window : next->windows)
          SendMessageA(window, next->message, next->event, parameter);
        const CriticalSectionGuard guard(lock_);
        ++delivered_;
      }
    }
  }

  std::optional<Announcement> Take() {
    const CriticalSectionGuard guard(lock_);
    if (waiting_.empty()) return std::nullopt;
    Announcement next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
  }

  uint64_t Read(const uint64_t& count) {
    const CriticalSectionGuard guard(lock_);
    return count;
  }

  CriticalSection lock_;  // Guards the three below.
  std::deque<Announcement> waiting_;
  uint64_t queued_ = 0;
  uint64_t delivered_ = 0;
  const HANDLE work_;  // Set when there is something to send.
};

void Broadcast(Announce how, UINT message, WPARAM event, Bytes record = {}) {
  if (how == Announce::kNever) return;
  std::vector<HWND> windows = FindWatchers();
  if (windows.empty()) return;
  Announcer::Instance().Queue({message, event, std::move(record), std::move(windows)});
  if (how == Announce::kAndWait) WaitForAnnouncements();
}

Bytes InterfaceRecord(const std::string& path) {
  Bytes record(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + path.size());
  const DEV_BROADCAST_DEVICEINTERFACE_A header{.dbcc_size = record.size(),
                                               .dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE,
                                               .dbcc_classguid = kHidInterfaceGuid};
  constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
  std::ranges::copy(BytesOf(header).first(kNameOffset), record.begin());
  std::ranges::copy(path, record.begin() + kNameOffset);
  return record;
}

}  // namespace

void AnnounceArrival(const std::string& path, Announce how) {
  Broadcast(how, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, InterfaceRecord(path));
}

void AnnounceRemoval(const std::string& path, Announce how) {
  Broadcast(how, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, InterfaceRecord(path));
}

void AnnounceDevicesChanged(Announce how) { Broadcast(how, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED); }

void AnnouncePowerResume(Announce how) {
  Broadcast(how, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC);
}

bool WaitForAnnouncements() { return Announcer::Instance().WaitForQueued(); }

size_t WatcherCount() { return FindWatchers().size(); }

uint32_t WatcherPid() {
  DWORD pid = 0;
  GetWindowThreadProcessId(FindWindowA(kWatcherClass, nullptr), &pid);
  return pid;
}

}  // namespace qx::sim
