/*
 * Reads the PIN from an edit field, logs the slot in with it and closes once the slot's objects
 * have been refreshed too. Each change of the field decides anew whether Login is enabled, and
 * OnLogin checks the length again before anything reaches the slot. A refused login becomes a
 * message and leaves the dialog open, unless the token has gone.
 */
#include "ui/pin_dialog.h"

#include "platform/edition_profile.h"
#include "ui/resources/resource_ids.h"
#include "ui/ui_texts.h"

namespace qx {

PinDialog::PinDialog(Slot& slot, HWND parent) : Dialog(IDD_PIN_VERIFY, parent), slot_(slot) {}

void PinDialog::OnInitDialog() {
  SendMessageA(Control(IDC_PIN_FIELD), EM_LIMITTEXT, kEdition.user_pin.max, 0);
  // Sets the first state of the Login button, since no EN_CHANGE has come yet.
  OnPinChanged();
}

void PinDialog::OnOK() {
  if (IsPinLengthValid()) OnLogin();
}

void PinDialog::OnCommand(int control, int notification) {
  if (control == IDC_PIN_FIELD && notification == EN_CHANGE) OnPinChanged();
  if (control == IDC_LOGIN && notification == BN_CLICKED) OnLogin();
  if (control == IDC_PIN_CANCEL && notification == BN_CLICKED) OnCancel();
}

void PinDialog::OnPinChanged() { EnableWindow(Control(IDC_LOGIN), IsPinLengthValid()); }

void PinDialog::OnLogin() {
  if (!IsPinLengthValid()) {
    MessageBoxA(nullptr, Text(kTextPinLength).c_str(), Text(kTextLengthCaption).c_str(), MB_OK);
    return;
  }

  const CK_RV rv = Login();
  if (rv != CKR_OK) {
    ReportRefusal(rv);
  } else if (slot_.RefreshObjects() == CKR_OK) {
    logged_in_ = true;
    End(IDOK);
  }
}

SecureBytes PinDialog::ReadPin() const {
  // One more for the terminating NUL, which GetWindowTextA writes but does not count: six
  // characters need a capacity of 7, and the resize below cuts the result back to 6.
  const int capacity = GetWindowTextLengthA(Control(IDC_PIN_FIELD)) + 1;
  SecureBytes pin(static_cast<size_t>(capacity));
  const int length =
      GetWindowTextA(Control(IDC_PIN_FIELD), reinterpret_cast<char*>(pin.data()), capacity);
  pin.resize(static_cast<size_t>(length));
  return pin;
}

// Emptying the field would leave the characters in its buffer, so they are overwritten first.
void PinDialog::ClearPin() {
  SetWindowTextA(Control(IDC_PIN_FIELD), std::string(kEdition.user_pin.max, ' ').c_str());
  SetWindowTextA(Control(IDC_PIN_FIELD), "");
}

bool PinDialog::IsPinLengthValid() const { return kEdition.user_pin.Allow(ReadPin().size()); }

// The PIN is gone from memory before any message box waits for the user.
CK_RV PinDialog::Login() {
  // Has to be read before ClearPin, which leaves nothing in the field.
  const SecureBytes pin = ReadPin();
  // Clearing the field disables the Login button, which must not be left holding the focus.
  SendMessageA(Window(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Control(IDC_PIN_FIELD)), TRUE);
  ClearPin();
  return slot_.Login(CKU_USER, pin);
}

void PinDialog::ReportRefusal(CK_RV refusal) {
  switch (refusal) {
    case CKR_PIN_LEN_RANGE:
      return Warn(Text(kTextPinLengthRefused));
    case CKR_PIN_INVALID:
      return Warn(Text(kTextPinInvalid));
    case CKR_PIN_INCORRECT:
      return ReportWrongPin();
    case CKR_PIN_LOCKED:
      return ReportBlockedPin();
    default:
      return ReportFailure();
  }
}

void PinDialog::ReportWrongPin() {
  PinRetryInfo tries{};
  if (slot_.Card()->GetPinRetryInfo(tries) != CKR_OK) return ReportFailure();
  // The wrong PIN that uses up the last try is still refused as incorrect, so the counter decides
  // which message fits.
  if (tries.user_tries_left == 0) return ReportBlockedPin();
  Warn(Text(kTextWrongPin) + ' ' + std::to_string(tries.user_tries_left));
}

void PinDialog::ReportBlockedPin() {
  Warn(Text(kTextPinBlocked));
  // Posted only after the user has closed the message box.
  slot_.PostNotice(SLOT_EVENT_PIN_LOCKED, 0);
}

void PinDialog::ReportFailure() {
  if (!slot_.HasTokenGone()) return Warn(Text(kTextUnknownError));
  Warn(Text(kTextTokenRemoved));
  OnCancel();
}

void PinDialog::Warn(const std::string& text) {
  MessageBoxA(Window(), text.c_str(), Text(kTextLoginCaption).c_str(), MB_ICONEXCLAMATION | MB_OK);
}

}  // namespace qx
