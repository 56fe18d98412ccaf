// Finding tokens among the HID devices on the bus. Nothing here talks to a card or needs a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_handle.h"

namespace qx {

enum class TokenDeviceKind : uint8_t {
  kNone = 0,
  kToken = 1,
  kOtherModel = 3,  // One of ours, for which no reader is offered.
};

// An open device. Once it has been unplugged it stays dead, whatever takes its port and its path.
// A path that is no HID device's gives a device that is not open.
class TokenDevice {
 public:
  explicit TokenDevice(const std::string& path);

  [[nodiscard]] bool IsOpen() const { return static_cast<bool>(handle_); }
  // Asks anew each time, so a device that has been unplugged is of no kind.
  [[nodiscard]] TokenDeviceKind Identify() const;

 private:
  UniqueHandle handle_;
};

[[nodiscard]] inline TokenDeviceKind IdentifyTokenDevice(const std::string& path) {
  return TokenDevice(path).Identify();
}

// The system spells one path in several ways. Paths are kept and compared in this form.
[[nodiscard]] std::string LowerCaseDevicePath(std::string_view path);

[[nodiscard]] GUID HidClassGuid();

// The paths of the devices of kind kToken, in the system's order.
[[nodiscard]] std::vector<std::string> EnumerateTokenDevices();
// The same for a bus that is still waking up, whose list may have gaps.
[[nodiscard]] std::vector<std::string> ReenumerateTokenDevices();

}  // namespace qx
