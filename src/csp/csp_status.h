// The outcome of the provider's work: success, or the code that becomes the thread's last error.
#pragma once

#include "platform/windows.h"

namespace qx {

// The type that the NTE_, SCARD_ and ERROR_ constants have in common.
using CspStatus = LONG;

inline constexpr CspStatus kCspOk = ERROR_SUCCESS;

}  // namespace qx
