#include "simulator/windows/device_interface.h"

#include <setupapi.h>
#include <winternl.h>

#include <array>

#include "platform/scope_exit.h"
#include "simulator/windows/require.h"

extern "C" NTSTATUS NTAPI NtCreateSymbolicLinkObject(HANDLE* link, ACCESS_MASK access,
                                                     OBJECT_ATTRIBUTES* attributes,
                                                     UNICODE_STRING* target);

namespace qx::sim {
namespace {

constexpr GUID kHidDeviceClass = {
    0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

// The path without the \\?\ that begins it.
std::string BareName(const std::string& interface_path) { return interface_path.substr(4); }

// This value is all that DIGCF_PRESENT looks at.
bool SetPresent(const std::string& interface_path, bool present) {
  const std::string name = R"(System\CurrentControlSet\Control\DeviceClasses\)"
                           R"({4D1E55B2-F16F-11CF-88CB-001111000030}\##?#)" +
                           BareName(interface_path) + R"(\#\Control)";
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const ScopeExit close([&] { RegCloseKey(key); });
  const DWORD linked = present ? 1 : 0;
  return RegSetValueExA(key, "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked),
                        sizeof linked) == ERROR_SUCCESS;
}

// DefineDosDevice would be the usual way, but Wine's crashes on a name this long.
UniqueHandle CreateLink(const std::string& name, const std::string& target) {
  const std::wstring wide_name(name.begin(), name.end());
  const std::wstring wide_target(target.begin(), target.end());
  UNICODE_STRING nt_name;
  UNICODE_STRING nt_target;
  RtlInitUnicodeString(&nt_name, wide_name.c_str());
  RtlInitUnicodeString(&nt_target, wide_target.c_str());
  OBJECT_ATTRIBUTES attributes{
      .Length = sizeof attributes, .ObjectName = &nt_name, .Attributes = OBJ_CASE_INSENSITIVE};
  HANDLE link = nullptr;
  if (NtCreateSymbolicLinkObject(&link, GENERIC_ALL, &attributes, &nt_target) != 0) {
    throw std::runtime_error("cannot create " + name + ": is another token in this port?");
  }
  return UniqueHandle(link);
}

std::string PathOf(HDEVINFO devices, SP_DEVICE_INTERFACE_DATA& device_interface) {
  alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_A) std::array<char, 512> buffer{};
  auto* const detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  detail->cbSize = sizeof *detail;
  Require(SetupDiGetDeviceInterfaceDetailA(devices, &device_interface, detail, buffer.size(),
                                           nullptr, nullptr) != FALSE,
          "SetupDiGetDeviceInterfaceDetail");
  return &buffer[offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)];
}

}  // namespace

std::string RegisterDeviceInterface(size_t port) {
  HDEVINFO devices = SetupDiCreateDeviceInfoList(&kHidDeviceClass, nullptr);
  Require(devices != INVALID_HANDLE_VALUE, "SetupDiCreateDeviceInfoList");
  const ScopeExit destroy([&] { SetupDiDestroyDeviceInfoList(devices); });

  const std::string instance = R"(HID\VID_5E1D&PID_5E31\SIMULATED&)" + std::to_string(port);
  SP_DEVINFO_DATA device{.cbSize = sizeof device};
  if (SetupDiCreateDeviceInfoA(devices, instance.c_str(), &kHidDeviceClass, nullptr, nullptr, 0,
                               &device) != FALSE) {
    Require(SetupDiRegisterDeviceInfo(devices, &device, 0, nullptr, nullptr, nullptr) != FALSE,
            "SetupDiRegisterDeviceInfo");
  } else {
    Require(SetupDiOpenDeviceInfoA(devices, instance.c_str(), nullptr, 0, &device) != FALSE,
            "SetupDiOpenDeviceInfo");
  }

  SP_DEVICE_INTERFACE_DATA device_interface{.cbSize = sizeof device_interface};
  Require(SetupDiCreateDeviceInterfaceA(devices, &device, &kHidInterfaceGuid, nullptr, 0,
                                        &device_interface) != FALSE,
          "SetupDiCreateDeviceInterface");
  std::string path = PathOf(devices, device_interface);
  Require(SetPresent(path, false), "RegSetValueEx");
  return path;
}

DeviceLink::DeviceLink(std::string interface_path, const std::string& pipe_name)
    : interface_path_(std::move(interface_path)),
      symbolic_link_(
          CreateLink(R"(\??\)" + BareName(interface_path_), R"(\Device\NamedPipe\)" + pipe_name)) {
  Require(SetPresent(interface_path_, true), "RegSetValueEx");
}

DeviceLink::~DeviceLink() { SetPresent(interface_path_, false); }

}  // namespace qx::sim
