// Asks the user which of several tokens to use. The caller holds no slot's mutex.
#pragma once

#include <span>

#include "platform/windows.h"
#include "token/slot.h"

namespace qx {

// ERROR_SUCCESS with the chosen slot (0 if the list was empty), ERROR_CANCELLED or NTE_FAIL.
[[nodiscard]] DWORD RunTokenSelectDialog(std::span<Slot* const> candidates, CK_SLOT_ID& chosen);

}  // namespace qx
