#include "simulator/windows/announcements.h"

#include "platform/windows.h"

#include <dbt.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "simulator/windows/device_interface.h"

namespace qx::sim {
namespace {

constexpr const char* kWatcherClass = "WNDCLS_4D2E8A61C3F94B07915E2AD6C0B7F358";
constexpr std::chrono::seconds kPatience{20};

// Announcements form a chain, in which each waits for the one before it.
struct Chain {
  std::mutex mutex;
  std::shared_future<void> last;
};

Chain& TheChain() {
  static Chain chain;
  return chain;
}

std::vector<HWND> FindWatchers() {
  std::vector<HWND> windows;
  HWND window = nullptr;
  while ((window = FindWindowExA(nullptr, window, kWatcherClass, nullptr)) != nullptr) {
    windows.push_back(window);
  }
  return windows;
}

// A message that carries a record can only be sent, not posted, and a send that times out is
// withdrawn. So a thread of its own waits for the watcher, however long that takes.
void Broadcast(Announce how, UINT message, WPARAM event, Bytes record = {}) {
  if (how == Announce::kNever) return;
  std::vector<HWND> windows = FindWatchers();
  if (windows.empty()) return;

  std::promise<void> done;
  std::shared_future<void> previous;
  {
    const std::scoped_lock lock(TheChain().mutex);
    previous = std::exchange(TheChain().last, done.get_future());
  }
  std::thread([message, event, previous, record = std::move(record), windows = std::move(windows),
               done = std::move(done)]() mutable {
    if (previous.valid()) previous.wait();
    const LPARAM parameter = record.empty() ? 0 : reinterpret_cast<LPARAM>(record.data());
    for (HWND window : windows) SendMessageA(window, message, event, parameter);
    done.set_value();
  }).detach();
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

bool WaitForAnnouncements() {
  std::unique_lock lock(TheChain().mutex);
  const std::shared_future<void> last = TheChain().last;
  lock.unlock();
  return !last.valid() || last.wait_for(kPatience) == std::future_status::ready;
}

size_t WatcherCount() { return FindWatchers().size(); }

uint32_t WatcherPid() {
  DWORD pid = 0;
  GetWindowThreadProcessId(FindWindowA(kWatcherClass, nullptr), &pid);
  return pid;
}

}  // namespace qx::sim
