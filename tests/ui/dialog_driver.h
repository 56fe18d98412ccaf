// Works a dialog of this process from outside, as a user would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/wait_until.h"

namespace qx::test {

class DialogDriver {
 public:
  // Waits until a dialog with that title shows.
  explicit DialogDriver(const char* title) {
    EXPECT_TRUE(WaitUntil([&] {
      window_ = FindWindowA(MAKEINTATOM(0x8002), title);
      return IsWindowVisible(window_) != FALSE;
    })) << "no dialog "
        << title;
  }

  [[nodiscard]] HWND Window() const { return window_; }
  [[nodiscard]] HWND Control(int id) const { return GetDlgItem(window_, id); }
  [[nodiscard]] bool IsEnabled(int id) const { return IsWindowEnabled(Control(id)) != FALSE; }

  [[nodiscard]] std::string Text(int id) const {
    std::string text(200, '\0');
    text.resize(GetDlgItemTextA(window_, id, text.data(), static_cast<int>(text.size())));
    return text;
  }

  void Type(int id, std::string_view text) const {
    for (const char key : text) SendMessageA(Control(id), WM_CHAR, static_cast<WPARAM>(key), 0);
  }

  // These do not wait, because they may open a message box.
  void Press(int id, WPARAM key) const { PostMessageA(Control(id), WM_KEYDOWN, key, 0); }
  void Click(int id) const { PostMessageA(window_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
  void Close() const { PostMessageA(window_, WM_CLOSE, 0, 0); }

  // Reads and dismisses a message box.
  static std::string Acknowledge(const char* caption) {
    constexpr int kMessageText = 0xFFFF;
    const DialogDriver box(caption);
    std::string text = box.Text(kMessageText);
    box.Close();
    EXPECT_TRUE(WaitUntil([&] { return IsWindow(box.window_) == FALSE; }));
    return text;
  }

 private:
  HWND window_ = nullptr;
};

}  // namespace qx::test
