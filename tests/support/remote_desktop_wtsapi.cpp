// A wtsapi32.dll that tells each process which protocol its session is used over: the number that
// the variable QX_CLIENT_PROTOCOL holds (1 ICA, 2 RDP), or else 0, the console, as Wine's own says.
// It has only the functions that the module looks up, and like Wine's own it lists no session.
#include <array>
#include <charconv>

#include "platform/windows.h"

// This needs <windows.h> before it.
#include <wtsapi32.h>

namespace {

USHORT ClientProtocol() {
  std::array<char, 8> text{};
  const DWORD length = GetEnvironmentVariableA("QX_CLIENT_PROTOCOL", text.data(), text.size());
  USHORT protocol = 0;
  if (length < text.size()) std::from_chars(text.data(), text.data() + length, protocol);
  return protocol;
}

}  // namespace

extern "C" {

BOOL WINAPI WTSQuerySessionInformationA(HANDLE /*server*/, DWORD /*session*/, WTS_INFO_CLASS kind,
                                        LPSTR* answer, DWORD* size) {
  if (kind != WTSClientProtocolType) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto* const protocol = static_cast<USHORT*>(LocalAlloc(LMEM_FIXED, sizeof(USHORT)));
  if (protocol == nullptr) return FALSE;
  *protocol = ClientProtocol();
  *answer = reinterpret_cast<LPSTR>(protocol);
  *size = sizeof *protocol;
  return TRUE;
}

BOOL WINAPI WTSEnumerateSessionsA(HANDLE /*server*/, DWORD /*reserved*/, DWORD /*version*/,
                                  WTS_SESSION_INFOA** sessions, DWORD* count) {
  *sessions = nullptr;
  *count = 0;
  return TRUE;
}

void WINAPI WTSFreeMemory(void* memory) { LocalFree(memory); }

}  // extern "C"
