// Asks for the user PIN, logs the slot in and loads its private objects. It ends with IDOK only
// after a login.
//
// The caller holds the slot's mutex.
#pragma once

#include "token/slot.h"
#include "ui/dialog.h"

namespace qx {

class PinDialog final : public Dialog {
 public:
  PinDialog(Slot& slot, HWND parent);

  [[nodiscard]] bool LoginSucceeded() const { return logged_in_; }

 private:
  void OnInitDialog() override;
  void OnOK() override;
  void OnCommand(int control, int notification) override;
  void OnDestroy() override { ClearPin(); }
  void OnPinChanged();
  void OnLogin();

  [[nodiscard]] SecureBytes ReadPin() const;
  void ClearPin();
  [[nodiscard]] bool IsPinLengthValid() const;

  [[nodiscard]] CK_RV Login();
  void ReportRefusal(CK_RV refusal);
  void ReportWrongPin();
  void ReportBlockedPin();
  void ReportFailure();
  void Warn(const std::string& text);

  Slot& slot_;
  bool logged_in_ = false;
};

}  // namespace qx
