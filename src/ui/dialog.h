// A modal dialog from one of the DLL's templates. It runs on the caller's thread, is translated
// before it shows, and comes to the front even when its host is in the background.
#pragma once

#include <string>

#include "platform/windows.h"
#include "ui/language_texts.h"

namespace qx {

class Dialog {
 public:
  static constexpr INT_PTR kFailed = -1;

  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // What the dialog ended with; kFailed if it could not be shown or a handler threw.
  [[nodiscard]] INT_PTR DoModal();

  // The foreground window, as the owner of a dialog, if the calling thread made it; else none.
  [[nodiscard]] static HWND ForegroundOwner();

 protected:
  Dialog(int template_id, HWND parent) : template_id_(template_id), parent_(parent) {}
  virtual ~Dialog() = default;

  virtual void OnInitDialog() = 0;
  // The Enter key, unless an enabled default button takes it.
  virtual void OnOK() = 0;
  // Escape, the close box, or a button with the id IDCANCEL.
  virtual void OnCancel() { End(IDCANCEL); }
  virtual void OnCommand(int /*control*/, int /*notification*/) {}
  virtual void OnNotify(const NMHDR& /*notification*/) {}
  // The controls still exist.
  virtual void OnDestroy() {}

  [[nodiscard]] HWND Window() const { return window_; }
  [[nodiscard]] HWND Control(int id) const { return GetDlgItem(window_, id); }
  void End(INT_PTR result) { EndDialog(window_, result); }

  [[nodiscard]] static std::string Text(UiText text);

 private:
  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR Dispatch(UINT message, WPARAM wparam, LPARAM lparam);
  void TranslateDialog();
  [[nodiscard]] bool BringToFront();

  int template_id_;
  HWND parent_;
  HWND window_ = nullptr;
};

}  // namespace qx
