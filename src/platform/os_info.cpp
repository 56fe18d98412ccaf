#include "platform/os_info.h"

#include <atomic>
#include <bit>

#include "platform/terminal_services.h"

namespace qx {
namespace {

OsCode ClassifyWin9x(const OSVERSIONINFOA& version) {
  if (version.dwMajorVersion != 4) return OsCode::kUnknown;
  const char release = version.szCSDVersion[1];
  switch (version.dwMinorVersion) {
    case 0:
      return release == 'B' || release == 'C' ? OsCode::kWindows95Osr2 : OsCode::kWindows95;
    case 10:
      return release == 'A' ? OsCode::kWindows98Se : OsCode::kWindows98;
    case 90:
      return OsCode::kWindowsMe;
    default:
      return OsCode::kUnknown;
  }
}

OsCode ClassifyNt(const OSVERSIONINFOA& version) {
  const DWORD major = version.dwMajorVersion;
  const DWORD minor = version.dwMinorVersion;
  if (major < 5) return OsCode::kNtBefore2000;
  if (major == 5 && minor == 0) return OsCode::kWindows2000;
  if (major == 5 && minor == 1) return OsCode::kWindowsXp;
  if (major == 5) return OsCode::kServer2003;
  if (major == 6 && minor == 0) return OsCode::kVista;
  if (major == 6 && minor == 1) return OsCode::kWindows7;
  return OsCode::kWindows8OrLater;
}

OsCode Classify(const OSVERSIONINFOA& version) {
  switch (version.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
      return OsCode::kWin32s;
    case VER_PLATFORM_WIN32_WINDOWS:
      return ClassifyWin9x(version);
    case VER_PLATFORM_WIN32_NT:
      return ClassifyNt(version);
    default:
      return OsCode::kUnknown;
  }
}

OsInfo Detect() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExA(&version) == FALSE) return {};
  return {version, TerminalServices::System().IsRemoteSession()};
}

// The bits of the running system's OsInfo. Unlike a local static it has no lock, which would be
// held while detection waits for the loader's.
constexpr uint16_t kNotDetected = 0xFFFF;
constinit std::atomic<uint16_t> current_os = kNotDetected;

}  // namespace

OsInfo OsInfo::Current() {
  // The first answer stays, even when the session is later reconnected from elsewhere.
  uint16_t bits = current_os;
  if (bits == kNotDetected)
    current_os.compare_exchange_strong(bits, std::bit_cast<uint16_t>(Detect()));
  return std::bit_cast<OsInfo>(current_os.load());
}

OsInfo::OsInfo(const OSVERSIONINFOA& version, bool remote_session)
    : code_(Classify(version)), remote_session_(remote_session) {}

// All sessions share the token, its device and, kept in step, the shared memory, so they must share
// the locks and notices too, however a session is used. Unlike a global mapping, a global mutex or
// event takes no privilege.
std::string_view OsInfo::ObjectNamePrefix() const { return IsWin9x() ? "" : "Global\\"; }

std::string OsInfo::MappingNamePrefix(std::optional<uint32_t> session_id) const {
  if (IsWin9x()) return "";
  // Since Vista it takes a privilege to create a global mapping.
  if (!IsVistaOrLater()) return "Global\\";
  return session_id ? "Session\\" + std::to_string(*session_id) + '\\' : "Local\\";
}

std::string ObjectName(std::string_view name) {
  return std::string(OsInfo::Current().ObjectNamePrefix()).append(name);
}

}  // namespace qx
