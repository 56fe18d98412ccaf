// Asks for the user PIN and logs the slot in. The caller holds the slot's mutex.
#pragma once

#include "platform/windows.h"
#include "token/slot.h"

namespace qx {

class PinDialog {
 public:
  PinDialog(Slot& slot, HWND parent);

  // IDOK after a login, IDCANCEL otherwise, or -1 when the dialog could not be shown.
  [[nodiscard]] INT_PTR DoModal();
  [[nodiscard]] bool LoginSucceeded() const;
};

}  // namespace qx
