// Makes a pipe pass for a HID device: SetupDi lists it, and CreateFile of its path opens the pipe.
#pragma once

#include <string>

#include "platform/unique_handle.h"

namespace qx::sim {

inline constexpr GUID kHidInterfaceGuid = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Registers the device of a port as absent, whatever a crashed host left, and gives its path.
std::string RegisterDeviceInterface(size_t port);

// The device is present for as long as this object lives.
class DeviceLink {
 public:
  DeviceLink(std::string interface_path, const std::string& pipe_name);
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;
  ~DeviceLink();

 private:
  const std::string interface_path_;
  const UniqueHandle symbolic_link_;
};

}  // namespace qx::sim
