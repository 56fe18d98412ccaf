#include "token/monitor/monitor_window.h"

#include <dbt.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/bytes.h"
#include "platform/edition_profile.h"
#include "token/monitor/token_device.h"

namespace qx {
namespace {

constexpr const char* kWindowClass = "WNDCLS_4D2E8A61C3F94B07915E2AD6C0B7F358";
constexpr int kWindowSize = 100;

// The path in a broadcast about a HID interface.
std::optional<std::string> HidPathIn(LPARAM broadcast) {
  constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
  const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(broadcast);
  if (device == nullptr || device->dbcc_size <= kNameOffset ||
      device->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      device->dbcc_classguid != HidClassGuid()) {
    return std::nullopt;
  }
  const ByteView bytes(reinterpret_cast<const uint8_t*>(device), device->dbcc_size);
  return LowerCaseDevicePath(TextUpToNul(bytes.subspan(kNameOffset)));
}

}  // namespace

bool MonitorWindow::Initialize() {
  program_ = GetModuleHandleA(nullptr);
  registered_message_ =
      RegisterWindowMessageA((std::string(kEdition.guid) + "_monitor_msg").c_str());
  register_notification_ =
      user32_.Find<decltype(RegisterDeviceNotificationA)>("RegisterDeviceNotificationA");
  unregister_notification_ =
      user32_.Find<decltype(UnregisterDeviceNotification)>("UnregisterDeviceNotification");
  return registered_message_ != 0 && register_notification_ != nullptr &&
         unregister_notification_ != nullptr;
}

void MonitorWindow::WarmUp() {
  if (Create("STATIC")) Close();
}

bool MonitorWindow::Open() { return RegisterWindowClass() && Create(kWindowClass); }

bool MonitorWindow::Create(const char* window_class) {
  window_ = CreateWindowExA(0, window_class, "", 0, 0, 0, kWindowSize, kWindowSize, nullptr,
                            nullptr, program_, this);
  if (window_ == nullptr) return false;

  DEV_BROADCAST_DEVICEINTERFACE_A filter = {.dbcc_size = sizeof filter,
                                            .dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE,
                                            .dbcc_classguid = HidClassGuid()};
  notification_ = register_notification_(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  return true;
}

bool MonitorWindow::RegisterWindowClass() {
  const WNDCLASSEXA window_class = {.cbSize = sizeof window_class,
                                    .style = CS_HREDRAW | CS_VREDRAW,
                                    .lpfnWndProc = MonitorWindowProc,
                                    .hInstance = program_,
                                    .lpszClassName = kWindowClass};
  // A class that was left behind would point into a DLL that has gone.
  class_registered_ =
      RegisterClassExA(&window_class) != 0 ||
      (UnregisterClassA(kWindowClass, program_) && RegisterClassExA(&window_class) != 0);
  return class_registered_;
}

void MonitorWindow::Run(HANDLE stop) {
  running_ = true;
  // One message in each round, so that a flood of them cannot keep the stop request waiting.
  while (running_ && MsgWaitForMultipleObjectsEx(1, &stop, INFINITE, QS_ALLINPUT,
                                                 MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0 + 1) {
    MSG message;
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) continue;
    if (message.message == WM_QUIT) return;
    DispatchMessageA(&message);
  }
}

void MonitorWindow::Close() {
  if (notification_ != nullptr) unregister_notification_(std::exchange(notification_, nullptr));
  if (window_ != nullptr) DestroyWindow(std::exchange(window_, nullptr));
  if (std::exchange(class_registered_, false)) UnregisterClassA(kWindowClass, program_);
}

LRESULT CALLBACK MonitorWindow::MonitorWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto* self = reinterpret_cast<MonitorWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (self == nullptr && message == WM_CREATE) {
    const void* creator = reinterpret_cast<const CREATESTRUCTA*>(l)->lpCreateParams;
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creator));
  } else if (self != nullptr) {
    try {
      if (self->Handle(message, w, l)) return 0;
    } catch (...) {
      // It must not pass through the system's frames. An event has been lost, so make way for a
      // watcher that begins by looking at the bus.
      self->running_ = false;
      return 0;
    }
  }
  return DefWindowProcA(window, message, w, l);
}

bool MonitorWindow::Handle(UINT message, WPARAM w, LPARAM l) {
  if (message == registered_message_) {
    handler_.OnRegisteredMessage(
        {.slot = HIWORD(w), .code = LOWORD(w), .param = static_cast<uint32_t>(l)});
  } else if (message == WM_DEVICECHANGE) {
    OnDeviceChange(w, l);
  } else if (message == WM_POWERBROADCAST) {
    if (w == PBT_APMRESUMEAUTOMATIC) handler_.OnResume();
  } else if (message == WM_DESTROY) {
    running_ = false;
  } else {
    return false;
  }
  return true;
}

void MonitorWindow::OnDeviceChange(WPARAM change, LPARAM broadcast) {
  if (change == DBT_DEVNODES_CHANGED) {
    handler_.OnDevicesChanged();
  } else if (change == DBT_DEVICEARRIVAL) {
    if (const auto path = HidPathIn(broadcast)) handler_.OnArrival(*path);
  } else if (change == DBT_DEVICEREMOVECOMPLETE) {
    if (const auto path = HidPathIn(broadcast)) handler_.OnRemoval(*path);
  }
}

}  // namespace qx
