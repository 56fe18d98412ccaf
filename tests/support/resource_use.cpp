#include "support/resource_use.h"

#include <array>
#include <span>
#include <vector>

#include "platform/unique_handle.h"

// They need the Windows types.
#include <tlhelp32.h>
#include <winternl.h>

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

namespace {

using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, void*, ULONG, ULONG*);

std::string Narrow(const UNICODE_STRING& text) {
  std::string narrow;
  for (const WCHAR c : std::span(text.Buffer, text.Length / sizeof(WCHAR))) {
    narrow += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return narrow;
}

// Both kinds of answer begin with a UNICODE_STRING.
std::string QueryText(QueryObject query, HANDLE handle, OBJECT_INFORMATION_CLASS kind) {
  alignas(UNICODE_STRING) std::array<unsigned char, 2048> answer{};
  ULONG length = 0;
  if (query(handle, kind, answer.data(), answer.size(), &length) < 0) return "?";
  return Narrow(*reinterpret_cast<const UNICODE_STRING*>(answer.data()));
}

}  // namespace

std::map<unsigned long, std::string> DescribeOpenHandles() {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): how an export is reached.
  const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll"), "NtQueryObject")));
  std::map<unsigned long, std::string> described;
  for (ULONG value = 4; value < 1024; value += 4) {
    HANDLE handle = ULongToHandle(value);
    DWORD flags = 0;
    if (GetHandleInformation(handle, &flags) == FALSE) continue;
    described[value] = query == nullptr ? "?"
                                        : QueryText(query, handle, ObjectTypeInformation) + " " +
                                              QueryText(query, handle, ObjectNameInformation);
  }
  return described;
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
