// The least that can find a token and talk to it, written without the driver.
#pragma once

#include "platform/windows.h"

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include "platform/byte_writer.h"
#include "platform/unique_handle.h"
#include "simulator/hid_token.h"
#include "support/hex.h"

namespace qx::sim {

inline const Bytes kSelectApplication = FromHex("00A4 0400 10 A000000003869807 0300000000000000");

inline Report MakeReport(std::string_view hex) {
  Report report{};
  std::ranges::copy(FromHex(hex), report.begin());
  return report;
}

class Client {
 public:
  explicit Client(const std::string& path)
      : device_(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr)) {}

  [[nodiscard]] bool IsOpen() const { return static_cast<bool>(device_); }

  [[nodiscard]] HIDD_ATTRIBUTES Attributes() const {
    HIDD_ATTRIBUTES attributes{.Size = sizeof attributes};
    HidD_GetAttributes(device_.Get(), &attributes);
    return attributes;
  }

  bool Set(Report report, ULONG length = 65) {
    return HidD_SetFeature(device_.Get(), report.data(), length) != FALSE;
  }

  std::optional<Report> Get() {
    Report report{};
    if (HidD_GetFeature(device_.Get(), report.data(), report.size()) == FALSE) return std::nullopt;
    return report;
  }

  bool Send(ByteView command) {
    for (ByteReader reader(command); !reader.AtEnd();) {
      ByteWriter writer;
      writer.U8(0).U16Be(static_cast<uint16_t>(command.size()));
      writer.U16Be(static_cast<uint16_t>(command.size() - reader.Remaining()));
      const ByteView chunk = reader.Take(std::min<size_t>(58, reader.Remaining()));
      writer.U16Be(static_cast<uint16_t>(chunk.size())).Put(chunk);
      if (!Set(MakeReport(BytesToHex(writer.View())))) return false;
    }
    return true;
  }

  // No bytes when a transfer fails or a chunk is out of place.
  Bytes Ask(ByteView command) {
    if (!Send(command)) return {};
    Bytes answer;
    while (const std::optional<Report> report = Get()) {
      ByteReader reader(ByteView(*report).subspan(1));
      const size_t total = reader.U16Be();
      if (total == 0) continue;
      if (reader.U16Be() != answer.size()) break;
      std::ranges::copy(reader.Take(reader.U16Be()), std::back_inserter(answer));
      if (answer.size() == total) return answer;
    }
    return {};
  }

 private:
  UniqueHandle device_;
};

// Wine has HID devices of its own, which are left out.
inline std::vector<std::string> ListedTokens() {
  GUID guid;
  HidD_GetHidGuid(&guid);
  HDEVINFO set =
      SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  std::vector<std::string> paths;
  SP_DEVICE_INTERFACE_DATA device{.cbSize = sizeof device};
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &device) != FALSE; ++i) {
    std::array<DWORD, 256> buffer = {sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    SetupDiGetDeviceInterfaceDetailA(set, &device, detail, sizeof buffer, nullptr, nullptr);
    const std::string path = CharLowerA(detail->DevicePath);
    if (Client(path).Attributes().VendorID == kVendorId) paths.push_back(path);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

}  // namespace qx::sim
