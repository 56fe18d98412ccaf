// A hid.dll that carries the HidD_ calls over the pipe of a simulated token. For any other device
// the calls fail.
#include <algorithm>
#include <atomic>

#include "platform/windows.h"
#include "simulator/windows/device_interface.h"
#include "simulator/windows/pipe_message.h"

namespace {

using qx::sim::PipeCall;
using qx::sim::PipeMessage;

// HIDD_ATTRIBUTES. Its header would declare the functions below as imports.
struct Attributes {
  ULONG size;
  USHORT vendor_id;
  USHORT product_id;
  USHORT version;
};

BOOLEAN Result(DWORD error) {
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}

DWORD CheckDevice(HANDLE device) {
  return GetFileType(device) == FILE_TYPE_PIPE ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD Call(HANDLE device, PipeMessage& message) {
  static std::atomic<uint32_t> count = 0;
  const uint32_t number = message.number = ++count;
  DWORD transferred = 0;
  if (WriteFile(device, &message, sizeof message, &transferred, nullptr) == FALSE) {
    return ERROR_DEVICE_NOT_CONNECTED;
  }
  while (ReadFile(device, &message, sizeof message, &transferred, nullptr) != FALSE) {
    if (message.number == number) return message.error;
  }
  return ERROR_DEVICE_NOT_CONNECTED;
}

DWORD TransferReport(HANDLE device, PipeCall call, void* buffer, ULONG length) {
  PipeMessage message{.call = call};
  if (buffer == nullptr || length != message.report.size()) return ERROR_INVALID_USER_BUFFER;
  auto* const report = static_cast<uint8_t*>(buffer);
  std::copy_n(report, length, message.report.begin());
  const DWORD error = Call(device, message);
  if (error == ERROR_SUCCESS && call == PipeCall::kGetFeature) {
    std::ranges::copy(message.report, report);
  }
  return error;
}

}  // namespace

extern "C" {

void WINAPI HidD_GetHidGuid(GUID* guid) { *guid = qx::sim::kHidInterfaceGuid; }

BOOLEAN WINAPI HidD_GetAttributes(HANDLE device, Attributes* attributes) {
  PipeMessage message{.call = PipeCall::kGetAttributes};
  DWORD error = CheckDevice(device);
  if (error == ERROR_SUCCESS) error = Call(device, message);
  if (error == ERROR_SUCCESS) {
    *attributes = {sizeof *attributes, message.vendor_id, message.product_id, 0x0100};
  }
  return Result(error);
}

BOOLEAN WINAPI HidD_SetFeature(HANDLE device, void* report, ULONG length) {
  return Result(TransferReport(device, PipeCall::kSetFeature, report, length));
}

BOOLEAN WINAPI HidD_GetFeature(HANDLE device, void* report, ULONG length) {
  return Result(TransferReport(device, PipeCall::kGetFeature, report, length));
}

// The queue holds input reports, and a token sends none.
BOOLEAN WINAPI HidD_FlushQueue(HANDLE device) { return Result(CheckDevice(device)); }

}  // extern "C"
