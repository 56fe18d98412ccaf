#include "support/resource_use.h"

#include <array>
#include <span>
#include <vector>

#include "platform/unique_handle.h"

// It needs the Windows types.
#include <tlhelp32.h>

namespace qx {

size_t HeapBytesInUse() {
  std::array<HANDLE, 256> heaps{};
  const DWORD count = GetProcessHeaps(heaps.size(), heaps.data());
  size_t bytes = 0;
  for (HANDLE heap : std::span(heaps).first(count)) {
    HeapLock(heap);
    for (PROCESS_HEAP_ENTRY entry{}; HeapWalk(heap, &entry) != FALSE;) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) bytes += entry.cbData;
    }
    HeapUnlock(heap);
  }
  return bytes;
}

// Wine does not implement GetProcessHandleCount, but hands out the lowest free values.
int CountOpenHandles() {
  int count = 0;
  for (ULONG value = 4; value < 1024; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(ULongToHandle(value), &flags) != FALSE) ++count;
  }
  return count;
}

int CountFreeTlsIndices() {
  std::vector<DWORD> taken;
  for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
    taken.push_back(index);
  }
  for (const DWORD index : taken) TlsFree(index);
  return static_cast<int>(taken.size());
}

int CountThreads() {
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 thread{.dwSize = sizeof thread};
  int count = 0;
  for (BOOL more = Thread32First(snapshot.Get(), &thread); more != FALSE;
       more = Thread32Next(snapshot.Get(), &thread)) {
    if (thread.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  return count;
}

}  // namespace qx
