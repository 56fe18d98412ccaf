// A wtsapi32.dll that puts each test process into a logon session of its own choosing, on a machine
// with the sessions that the environment lists. Three variables steer it:
//
//   QX_CLIENT_PROTOCOL  the protocol that the session is used over (1 ICA, 2 RDP); else 0, the
//                       console, as Wine's own says
//   QX_SESSIONS         the ids of the machine's sessions, separated by commas; else none, as
//                       Wine's own lists
//   QX_SESSION_ID       this process's session; else the one that Wine gives every process
//
// A test makes the session lists of one process fail, or leave out the other sessions, for as long
// as it likes, through events named after the process or the variable QX_UNLISTED_SESSIONS
// (unlisted_sessions.h).
//
// Wine's ProcessIdToSessionId answers from the process environment block, so that is where the
// session id goes, as soon as this DLL is loaded: the module loads it before it asks for its own.
// It has only the functions that the module looks up.
#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/windows.h"
#include "support/unlisted_sessions.h"

// These need <windows.h> before them.
#include <winternl.h>
#include <wtsapi32.h>

namespace {

std::optional<std::vector<DWORD>> NumbersIn(const char* variable) {
  std::array<char, 256> text{};
  const DWORD length = GetEnvironmentVariableA(variable, text.data(), text.size());
  if (length == 0 || length >= text.size()) return std::nullopt;
  std::vector<DWORD> numbers;
  const char* const end = text.data() + length;
  for (const char* next = text.data();; ++next) {
    DWORD number = 0;
    const auto [stop, error] = std::from_chars(next, end, number);
    if (error != std::errc()) return std::nullopt;
    numbers.push_back(number);
    if (stop == end) return numbers;
    if (*stop != ',') return std::nullopt;
    next = stop;
  }
}

USHORT ClientProtocol() {
  const auto protocol = NumbersIn("QX_CLIENT_PROTOCOL");
  return protocol && protocol->size() == 1 ? static_cast<USHORT>(protocol->front()) : 0;
}

enum class Spoiled : uint8_t { kNot, kFails, kOwnSessionOnly };

bool IsSet(const std::string& name) {
  const HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
  if (event == nullptr) return false;
  const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return set;
}

Spoiled HowListIsSpoiled() {
  if (GetEnvironmentVariableA(qx::kUnlistedSessionsVariable, nullptr, 0) != 0) {
    return Spoiled::kFails;
  }
  const DWORD pid = GetCurrentProcessId();
  Spoiled spoiled = Spoiled::kNot;
  if (IsSet(qx::UnlistedSessionsEventName(pid))) {
    spoiled = Spoiled::kFails;
  } else if (IsSet(qx::HiddenSessionsEventName(pid))) {
    spoiled = Spoiled::kOwnSessionOnly;
  }
  const HANDLE count =
      OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, qx::UnlistedSessionsCountName(pid).c_str());
  if (spoiled != Spoiled::kNot && count != nullptr) ReleaseSemaphore(count, 1, nullptr);
  if (count != nullptr) CloseHandle(count);
  return spoiled;
}

void EnterOwnSession() {
  const auto session = NumbersIn("QX_SESSION_ID");
  if (session && session->size() == 1) {
    NtCurrentTeb()->ProcessEnvironmentBlock->SessionId = session->front();
  }
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, void* /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) EnterOwnSession();
  return TRUE;
}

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
  std::vector<DWORD> ids = NumbersIn("QX_SESSIONS").value_or(std::vector<DWORD>());
  *sessions = nullptr;
  *count = 0;
  const Spoiled spoiled = HowListIsSpoiled();
  if (spoiled == Spoiled::kFails) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return FALSE;
  }
  if (spoiled == Spoiled::kOwnSessionOnly)
    ids = {NtCurrentTeb()->ProcessEnvironmentBlock->SessionId};
  if (ids.empty()) return TRUE;
  auto* const list = static_cast<WTS_SESSION_INFOA*>(
      LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, ids.size() * sizeof(WTS_SESSION_INFOA)));
  if (list == nullptr) return FALSE;
  const std::span entries(list, ids.size());
  for (size_t index = 0; index < ids.size(); ++index) {
    entries[index].SessionId = ids[index];
    entries[index].State = WTSActive;
  }
  *sessions = list;
  *count = ids.size();
  return TRUE;
}

void WINAPI WTSFreeMemory(void* memory) { LocalFree(memory); }

}  // extern "C"
