#include "platform/terminal_services.h"

#include <atomic>
#include <span>

#include "platform/byte_reader.h"
#include "platform/scope_exit.h"
#include "platform/system_library.h"
#include "platform/windows.h"

// This needs <windows.h> before it.
#include <wtsapi32.h>

namespace qx {
namespace {

constexpr uint16_t kProtocolIca = 1;
constexpr uint16_t kProtocolRdp = 2;

class SystemTerminalServices final : public TerminalServices {
 public:
  // Threads that race here find and store the same addresses. The library is never released: that
  // could only be done under the loader lock, and the next load of this DLL would want it back.
  void LookUpFunctionsOnce() {
    if (looked_up_) return;
    const SystemLibrary kernel("kernel32.dll");
    session_of_process_ = kernel.Find<decltype(ProcessIdToSessionId)>("ProcessIdToSessionId");
    SystemLibrary wts("wtsapi32.dll");
    free_ = wts.Find<decltype(WTSFreeMemory)>("WTSFreeMemory");
    if (free_ != nullptr) {
      query_ = wts.Find<decltype(WTSQuerySessionInformationA)>("WTSQuerySessionInformationA");
      enumerate_ = wts.Find<decltype(WTSEnumerateSessionsA)>("WTSEnumerateSessionsA");
      wts.KeepLoaded();
    }
    looked_up_ = true;
  }

  [[nodiscard]] std::optional<uint32_t> OwnSessionId() const override {
    DWORD id = 0;
    if (session_of_process_ == nullptr ||
        session_of_process_.load()(GetCurrentProcessId(), &id) == FALSE) {
      return std::nullopt;
    }
    return id;
  }

  [[nodiscard]] bool IsRemoteSession() const override {
    char* answer = nullptr;
    DWORD size = 0;
    if (query_ == nullptr || query_.load()(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                           WTSClientProtocolType, &answer, &size) == FALSE) {
      return false;
    }
    const uint16_t protocol = ByteReader(AsBytes({answer, size})).U16Le();
    free_.load()(answer);
    return protocol == kProtocolIca || protocol == kProtocolRdp;
  }

  [[nodiscard]] PlatformResult ListSessions(std::vector<uint32_t>& ids) const override {
    if (enumerate_ == nullptr) return PlatformResult::kNotFound;
    constexpr DWORD kListVersion = 1;
    WTS_SESSION_INFOA* sessions = nullptr;
    DWORD count = 0;
    if (enumerate_.load()(WTS_CURRENT_SERVER_HANDLE, 0, kListVersion, &sessions, &count) == FALSE) {
      return PlatformResult::kUnavailable;
    }
    const ScopeExit free_list([&] { free_.load()(sessions); });
    ids.clear();
    for (const auto& session : std::span(sessions, count)) ids.push_back(session.SessionId);
    return PlatformResult::kOk;
  }

 private:
  std::atomic<bool> looked_up_ = false;
  std::atomic<decltype(&ProcessIdToSessionId)> session_of_process_ = nullptr;
  std::atomic<decltype(&WTSFreeMemory)> free_ = nullptr;
  std::atomic<decltype(&WTSQuerySessionInformationA)> query_ = nullptr;
  std::atomic<decltype(&WTSEnumerateSessionsA)> enumerate_ = nullptr;
};

constinit SystemTerminalServices system_services;

}  // namespace

const TerminalServices& TerminalServices::System() {
  system_services.LookUpFunctionsOnce();
  return system_services;
}

}  // namespace qx
