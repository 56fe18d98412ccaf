// Which Windows this is, and the name prefixes that follow from it. A small value that never
// changes, so it needs no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows.h"

namespace qx {

enum class OsCode : uint8_t {
  kUnknown = 0,
  kWin32s = 1,
  kNtBefore2000 = 2,
  kWindows95 = 3,
  kWindows95Osr2 = 4,
  kWindows98 = 5,
  kWindows98Se = 6,
  kWindowsMe = 7,
  kWindows2000 = 8,
  kWindowsXp = 9,
  kServer2003 = 10,
  kVista = 11,
  kWindows7 = 12,
  kWindows8OrLater = 13,
};

class OsInfo {
 public:
  // The running system, detected by the first call.
  [[nodiscard]] static OsInfo Current();

  OsInfo() = default;  // An unknown system.
  OsInfo(const OSVERSIONINFOA& version, bool remote_session);

  [[nodiscard]] OsCode Code() const { return code_; }
  [[nodiscard]] bool IsWin9x() const {
    return code_ >= OsCode::kWindows95 && code_ <= OsCode::kWindowsMe;
  }
  [[nodiscard]] bool IsVistaOrLater() const { return code_ >= OsCode::kVista; }
  [[nodiscard]] bool IsRemoteSession() const { return remote_session_; }

  // For mutexes and events, the same in every session.
  [[nodiscard]] std::string_view ObjectNamePrefix() const;
  // For the file mappings of a session, whose id may be unknown.
  [[nodiscard]] std::string MappingNamePrefix(std::optional<uint32_t> session_id) const;

 private:
  OsCode code_ = OsCode::kUnknown;
  bool remote_session_ = false;
};

// The full name of a mutex or an event on the running system.
[[nodiscard]] std::string ObjectName(std::string_view name);

}  // namespace qx
