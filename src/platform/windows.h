// The Windows API. Include this, never <windows.h> itself.
#pragma once

#include <windows.h>

// The macro would rename a member of CK_C_INITIALIZE_ARGS. Call CreateMutexA by its own name.
#undef CreateMutex
