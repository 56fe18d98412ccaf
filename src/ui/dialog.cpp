#include "ui/dialog.h"

#include <array>

#include "ui/module_app.h"

namespace qx {
namespace {

bool IsButtonOrLabel(HWND control) {
  std::array<char, 16> name{};
  GetClassNameA(control, name.data(), name.size());
  return _stricmp(name.data(), "button") == 0 || _stricmp(name.data(), "static") == 0;
}

// How long the thread of the foreground window may take to show that it is handling messages.
constexpr UINT kAnswerTimeoutMs = 500;

// Once two threads share their input, activating a window waits for the other thread. That thread
// may be waiting for the token that the dialog's caller holds, so it is asked first.
bool Answers(HWND window) {
  DWORD_PTR ignored = 0;
  const LRESULT sent =
      SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kAnswerTimeoutMs, &ignored);
  return sent != 0;
}

// A text that the language file lacks is left alone: a round trip through the ANSI code page would
// ruin the characters that it does not have.
void Translate(HWND window, int id) {
  if (const auto text = GetModuleApp().GetLanguageTexts().GetTextById(id)) {
    SetWindowTextA(window, text->c_str());
  }
}

}  // namespace

INT_PTR Dialog::DoModal() {
  // The wide form keeps the template's texts whatever the system's code page is.
  const INT_PTR result = DialogBoxParamW(GetModuleApp().Module(), MAKEINTRESOURCEW(template_id_),
                                         parent_, Procedure, reinterpret_cast<LPARAM>(this));
  // Zero means that the parent window has gone.
  return result == 0 ? kFailed : result;
}

// A modal dialog disables its owner, and enables it again as it ends, with messages that wait for
// the owner's thread. That thread may be waiting for the token that the dialog's caller holds.
HWND Dialog::ForegroundOwner() {
  HWND foreground = GetForegroundWindow();
  const bool own = GetWindowThreadProcessId(foreground, nullptr) == GetCurrentThreadId();
  return own ? foreground : nullptr;
}

std::string Dialog::Text(UiText text) {
  return GetModuleApp().GetLanguageTexts().GetLanguageText(text);
}

INT_PTR CALLBACK Dialog::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) SetWindowLongPtrA(window, DWLP_USER, lparam);
  auto* dialog = reinterpret_cast<Dialog*>(GetWindowLongPtrA(window, DWLP_USER));
  if (dialog == nullptr) return FALSE;
  dialog->window_ = window;
  // An exception cannot unwind through the system's frames.
  try {
    return dialog->Dispatch(message, wparam, lparam);
  } catch (...) {
    dialog->End(kFailed);
    return FALSE;
  }
}

INT_PTR Dialog::Dispatch(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      TranslateDialog();
      OnInitDialog();
      return BringToFront() ? TRUE : FALSE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        OnOK();
      } else if (LOWORD(wparam) == IDCANCEL) {
        OnCancel();
      } else {
        OnCommand(LOWORD(wparam), HIWORD(wparam));
      }
      return TRUE;
    case WM_NOTIFY:
      OnNotify(*reinterpret_cast<const NMHDR*>(lparam));
      return FALSE;
    case WM_DESTROY:
      OnDestroy();
      return FALSE;
    default:
      return FALSE;
  }
}

void Dialog::TranslateDialog() {
  Translate(window_, template_id_);
  for (HWND child = GetWindow(window_, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    const int id = GetDlgCtrlID(child);
    if (id != 0 && IsButtonOrLabel(child)) Translate(child, id);
  }
}

// Windows gives the foreground only to a thread that shares its input with the one that has it. A
// thread that does not answer is left alone, and the dialog may then stay behind. False when the
// dialog was in front already.
bool Dialog::BringToFront() {
  HWND foreground = GetForegroundWindow();
  if (foreground == window_) return false;

  const DWORD foreground_thread = GetWindowThreadProcessId(foreground, nullptr);
  const bool attached = Answers(foreground) &&
                        AttachThreadInput(GetCurrentThreadId(), foreground_thread, TRUE) != FALSE;
  SetWindowPos(window_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(window_);
  SetActiveWindow(window_);
  if (attached) AttachThreadInput(GetCurrentThreadId(), foreground_thread, FALSE);
  return true;
}

}  // namespace qx
