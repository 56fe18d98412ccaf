// Wine has name spaces for the shared memory of sessions 0 and 1 only. This makes another one, for
// objects named "Session\N\..." by a process of another session; that process's own objects still
// have no name space, so the process itself must be in session 0 or 1.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system_library.h"
#include "platform/unique_handle.h"

// This needs <windows.h> before it.
#include <winternl.h>

namespace qx {

// The name space lasts as long as the handle.
inline UniqueHandle MakeSessionNameSpace(uint32_t id) {
  std::wstring path = L"\\Sessions\\BNOLINKS\\" + std::to_wstring(id);
  const auto size = static_cast<USHORT>(path.size() * sizeof(wchar_t));
  UNICODE_STRING name = {size, size, path.data()};
  OBJECT_ATTRIBUTES attributes = {sizeof attributes, nullptr, &name};
  HANDLE directory = nullptr;
  const SystemLibrary ntdll("ntdll.dll");
  ntdll.Find<NTSTATUS NTAPI(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*)>("NtCreateDirectoryObject")(
      &directory, GENERIC_ALL, &attributes);
  return UniqueHandle(directory);
}

}  // namespace qx
