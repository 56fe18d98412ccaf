#include "token/monitor/token_device.h"

extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "card/hid_transport.h"
#include "platform/bytes.h"
#include "platform/scope_exit.h"

namespace qx {
namespace {

constexpr USHORT kVendorId = 0x5E1D;
constexpr USHORT kTokenProductId = 0x5E31;
constexpr USHORT kOtherModelProductId = 0x5E32;

constexpr DWORD kMaxInterfaces = 128;

// SP_DEVICE_INTERFACE_DETAIL_DATA_A with room for the path.
struct InterfaceDetail {
  DWORD size = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  std::array<uint8_t, 4092> path{};
};
static_assert(offsetof(InterfaceDetail, path) ==
              offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));

std::vector<std::string> ListTokens(bool skip_gaps) {
  const GUID hid = HidClassGuid();
  const HDEVINFO set =
      SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return {};
  const ScopeExit destroy([set] { SetupDiDestroyDeviceInfoList(set); });

  std::vector<std::string> paths;
  for (DWORD index = 0; index < kMaxInterfaces; ++index) {
    SP_DEVICE_INTERFACE_DATA member = {.cbSize = sizeof member};
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid, index, &member)) {
      if (skip_gaps) continue;
      break;
    }
    InterfaceDetail detail;
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &member, nullptr, 0, &needed, nullptr);
    if (needed > sizeof detail) break;
    auto* buffer = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(&detail);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &member, buffer, sizeof detail, nullptr, nullptr)) {
      continue;
    }
    const std::string path = LowerCaseDevicePath(TextUpToNul(detail.path));
    if (IdentifyTokenDevice(path) == TokenDeviceKind::kToken &&
        std::ranges::count(paths, path) == 0) {
      paths.push_back(path);
    }
  }
  return paths;
}

}  // namespace

TokenDevice::TokenDevice(const std::string& path) {
  if (!IsHidDevicePath(path)) return;
  handle_ = UniqueHandle(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
}

TokenDeviceKind TokenDevice::Identify() const {
  HIDD_ATTRIBUTES attributes = {.Size = sizeof attributes};
  if (handle_ && HidD_GetAttributes(handle_.Get(), &attributes) &&
      attributes.VendorID == kVendorId) {
    if (attributes.ProductID == kTokenProductId) return TokenDeviceKind::kToken;
    if (attributes.ProductID == kOtherModelProductId) return TokenDeviceKind::kOtherModel;
  }
  return TokenDeviceKind::kNone;
}

// Not by the host's locale, which may differ from that of the next process.
std::string LowerCaseDevicePath(std::string_view path) {
  std::string lower(path);
  for (char& letter : lower) {
    if (letter >= 'A' && letter <= 'Z') letter += 'a' - 'A';
  }
  return lower;
}

GUID HidClassGuid() {
  GUID guid{};
  HidD_GetHidGuid(&guid);
  return guid;
}

std::vector<std::string> EnumerateTokenDevices() { return ListTokens(/*skip_gaps=*/false); }

std::vector<std::string> ReenumerateTokenDevices() { return ListTokens(/*skip_gaps=*/true); }

}  // namespace qx
