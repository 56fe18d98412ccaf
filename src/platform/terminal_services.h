// What the system knows about its logon sessions. Any thread may ask.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform_result.h"

namespace qx {

class TerminalServices {
 public:
  // The running system's. Where it lacks the functions, it knows of no sessions.
  [[nodiscard]] static const TerminalServices& System();

  [[nodiscard]] virtual std::optional<uint32_t> OwnSessionId() const = 0;
  // Whether this process is used over RDP or ICA.
  [[nodiscard]] virtual bool IsRemoteSession() const = 0;
  // kNotFound on a system without sessions; kUnavailable when the list could not be had.
  [[nodiscard]] virtual PlatformResult ListSessions(std::vector<uint32_t>& ids) const = 0;

 protected:
  // Trivial, so that the system's instance needs no clean-up at unload.
  ~TerminalServices() = default;
};

}  // namespace qx
