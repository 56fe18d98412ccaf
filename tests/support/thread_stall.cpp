#include "support/thread_stall.h"

#include <tlhelp32.h>

#include <algorithm>
#include <mutex>

namespace qx::test {
namespace {

constexpr size_t kModuleFollowers = 4;

std::mutex& BegunLock() {
  static std::mutex lock;
  return lock;
}

std::vector<DWORD>& Begun() {
  static std::vector<DWORD> begun;
  return begun;
}

// The system calls it in each new thread before the thread's own code, one thread at a time.
void NTAPI OnThreadEvent(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason != DLL_THREAD_ATTACH) return;
  const std::scoped_lock lock(BegunLock());
  Begun().push_back(GetCurrentThreadId());
}

std::vector<DWORD> RunningThreadsOfThisProcess() {
  std::vector<DWORD> running;
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry = {.dwSize = sizeof entry};
  for (bool more = snapshot && Thread32First(snapshot.Get(), &entry); more;
       more = Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) running.push_back(entry.th32ThreadID);
  }
  return running;
}

}  // namespace

// Between the bounds of the program's list of thread callbacks.
extern "C" __attribute__((section(".CRT$XLF"), used))
const PIMAGE_TLS_CALLBACK qx_record_thread_start = OnThreadEvent;

std::vector<DWORD> ThreadsBegun() { return ThreadsBegunSince(0); }

std::vector<DWORD> ThreadsBegunSince(size_t count) {
  std::vector<DWORD> begun;
  {
    const std::scoped_lock lock(BegunLock());
    // A reference, so that the linker keeps the callback.
    static_cast<void>(*static_cast<const volatile PIMAGE_TLS_CALLBACK*>(&qx_record_thread_start));
    if (count >= Begun().size()) return {};
    begun.assign(Begun().begin() + static_cast<ptrdiff_t>(count), Begun().end());
  }
  const std::vector<DWORD> running = RunningThreadsOfThisProcess();
  std::erase_if(begun, [&](DWORD id) { return std::ranges::count(running, id) == 0; });
  return begun;
}

DWORD ModuleListener(const std::vector<DWORD>& begun_by_initialize) {
  return begun_by_initialize.size() > kModuleFollowers ? begun_by_initialize[kModuleFollowers] : 0;
}

ThreadStall::ThreadStall(DWORD thread_id)
    : thread_(OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread_id)) {
  if (thread_) SuspendThread(thread_.Get());
}

ThreadStall::~ThreadStall() {
  if (thread_) ResumeThread(thread_.Get());
}

}  // namespace qx::test
