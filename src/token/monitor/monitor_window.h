// The hidden window through which the system reports device changes and the end of a sleep.
//
// Other programs may find it by its class name and send it the registered message: the slot id and
// the event code in the high and low half of wParam, the event's parameter in lParam.
//
// One thread opens, runs and closes it, and the handler is called on that thread.
#pragma once

#include <string>

#include "platform/system_library.h"
#include "platform/windows.h"
#include "token/slot_event.h"

namespace qx {

class MonitorWindow {
 public:
  // Paths are in lower case, and may be those of any HID device.
  class Handler {
   public:
    virtual void OnArrival(const std::string& path) = 0;
    virtual void OnRemoval(const std::string& path) = 0;
    virtual void OnDevicesChanged() = 0;
    virtual void OnResume() = 0;
    virtual void OnRegisteredMessage(const SlotEvent& event) = 0;

   protected:
    ~Handler() = default;
  };

  explicit MonitorWindow(Handler& handler) : handler_(handler) {}
  MonitorWindow(const MonitorWindow&) = delete;
  MonitorWindow& operator=(const MonitorWindow&) = delete;

  // Looks up what the window needs. False when the system lacks it.
  [[nodiscard]] bool Initialize();

  // Makes and destroys a window of no consequence. The system loads DLLs for a thread's first one.
  void WarmUp();
  [[nodiscard]] bool Open();
  // Handles messages until the event is set, the window is closed or the handler throws.
  void Run(HANDLE stop);
  // Undoes whatever Open has done. Another thread may call it once the window's own has gone.
  void Close();

 private:
  static LRESULT CALLBACK MonitorWindowProc(HWND window, UINT message, WPARAM w, LPARAM l);
  [[nodiscard]] bool RegisterWindowClass();
  [[nodiscard]] bool Create(const char* window_class);
  // False for a message that is none of ours.
  [[nodiscard]] bool Handle(UINT message, WPARAM w, LPARAM l);
  void OnDeviceChange(WPARAM change, LPARAM broadcast);

  Handler& handler_;
  const SystemLibrary user32_{"user32.dll"};
  decltype(RegisterDeviceNotificationA)* register_notification_ = nullptr;
  decltype(UnregisterDeviceNotification)* unregister_notification_ = nullptr;
  UINT registered_message_ = 0;
  HINSTANCE program_ = nullptr;

  bool class_registered_ = false;
  HWND window_ = nullptr;
  HDEVNOTIFY notification_ = nullptr;
  bool running_ = false;
};

}  // namespace qx
