#include "support/suspension.h"

#include <tlhelp32.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/edition_profile.h"
#include "platform/named_event.h"
#include "platform/system_library.h"
#include "support/loaded_module.h"

namespace qx::test {
namespace {

// What NtQueryInformationThread calls the address that was handed to CreateThread.
constexpr ULONG kThreadStartAddress = 9;
// Long enough for a listener that runs to have taken its event. One that was slow to run gets a
// second, longer chance, for a loaded machine.
constexpr DWORD kListenerWakeMs = 500;
constexpr DWORD kSlowListenerWakeMs = 2000;

struct AddressRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

std::optional<AddressRange> ModuleOf(DWORD pid, const char* name) {
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid));
  MODULEENTRY32 module = {.dwSize = sizeof(MODULEENTRY32)};
  for (BOOL more = Module32First(snapshot.Get(), &module); more != FALSE;
       more = Module32Next(snapshot.Get(), &module)) {
    if (_stricmp(module.szModule, name) == 0) {
      const auto begin = reinterpret_cast<uintptr_t>(module.modBaseAddr);
      return AddressRange{begin, begin + module.modBaseSize};
    }
  }
  return std::nullopt;
}

std::optional<uintptr_t> StartAddressOf(DWORD thread_id) {
  using Query = LONG NTAPI(HANDLE, ULONG, void*, ULONG, ULONG*);
  static Query* const query = SystemLibrary("ntdll.dll").Find<Query>("NtQueryInformationThread");
  const UniqueHandle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread_id));
  uintptr_t start = 0;
  if (query == nullptr || !thread ||
      query(thread.Get(), kThreadStartAddress, &start, sizeof start, nullptr) != 0) {
    return std::nullopt;
  }
  return start;
}

// The threads that began in the DLL, or all of them if that cannot be told.
std::vector<DWORD> CandidatesFor(DWORD pid) {
  std::vector<DWORD> all = ThreadsOf(pid);
  const std::optional<AddressRange> dll = ModuleOf(pid, kModuleName);
  if (!dll) return all;
  std::vector<DWORD> started_there;
  for (const DWORD id : all) {
    const std::optional<uintptr_t> start = StartAddressOf(id);
    if (!start) return all;
    if (*start >= dll->begin && *start < dll->end) started_there.push_back(id);
  }
  return started_there;
}

// Taken back at once, so that the listener, once resumed, hears nothing that was not sent.
bool StaysSet(HANDLE wake, DWORD timeout_ms) {
  SetEvent(wake);
  Sleep(timeout_ms);
  return WaitForSingleObject(wake, 0) == WAIT_OBJECT_0;
}

std::string WakeEventName(DWORD pid) {
  std::array<char, 16> digits{};
  std::snprintf(digits.data(), digits.size(), "%08lx", static_cast<unsigned long>(pid));
  return std::string(kEdition.guid) + "_process_notify_" + digits.data() + "_full";
}

}  // namespace

std::vector<DWORD> ThreadsOf(DWORD pid) {
  std::vector<DWORD> threads;
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry = {.dwSize = sizeof(THREADENTRY32)};
  for (BOOL more = Thread32First(snapshot.Get(), &entry); more != FALSE;
       more = Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID == pid) threads.push_back(entry.th32ThreadID);
  }
  return threads;
}

std::optional<DWORD> FindNoticeListener(DWORD pid) {
  const UniqueHandle wake = OpenNamedEvent(WakeEventName(pid));
  if (!wake) return std::nullopt;
  for (const DWORD candidate : CandidatesFor(pid)) {
    const Suspension stopped({candidate});
    if (StaysSet(wake.Get(), kListenerWakeMs) && StaysSet(wake.Get(), kSlowListenerWakeMs)) {
      return candidate;
    }
  }
  return std::nullopt;
}

Suspension::Suspension(const std::vector<DWORD>& thread_ids) {
  for (const DWORD id : thread_ids) Add(id);
}

// A thread that the process starts between two snapshots is caught by the next one.
Suspension Suspension::OfProcess(DWORD pid) {
  Suspension suspension;
  for (size_t before = SIZE_MAX; before != suspension.ids_.size();) {
    before = suspension.ids_.size();
    for (const DWORD id : ThreadsOf(pid)) suspension.Add(id);
  }
  return suspension;
}

void Suspension::Add(DWORD thread_id) {
  if (!ids_.insert(thread_id).second) return;
  UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread_id));
  if (thread && SuspendThread(thread.Get()) != static_cast<DWORD>(-1)) {
    threads_.push_back(std::move(thread));
  }
}

void Suspension::Resume() {
  for (const UniqueHandle& thread : threads_) ResumeThread(thread.Get());
  threads_.clear();
  ids_.clear();
}

TimedSuspension::TimedSuspension(Suspension suspension, std::chrono::milliseconds length,
                                 Resumption resumption)
    : length_(length), suspension_(std::move(suspension)) {
  if (resumption == Resumption::kNotBeforeEnd) return;
  timer_ = std::jthread([this](const std::stop_token& stop) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_until(lock, stop, start_ + length_, [] { return false; });
    suspension_.Resume();
    resumed_ = std::chrono::steady_clock::now();
  });
}

std::chrono::milliseconds TimedSuspension::End() {
  if (timer_.joinable()) {
    timer_.join();
  } else if (suspension_.Count() != 0) {
    std::this_thread::sleep_until(start_ + length_);
    suspension_.Resume();
    resumed_ = std::chrono::steady_clock::now();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(resumed_ - start_);
}

}  // namespace qx::test
