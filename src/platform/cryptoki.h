// The PKCS#11 types with the vendor extensions. Include this, never pkcs11.h itself.
#pragma once

// <windows.h> turns CreateMutex into CreateMutexA, which would rename a member of
// CK_C_INITIALIZE_ARGS in some translation units and not in others.
#undef CreateMutex

// Without this the header declares the C_ functions as imported from some other DLL.
#define CRYPTOKI_EXPORTS
#include <p11-kit/pkcs11.h>

#include "qxcsp_vendor.h"

#ifdef _WIN32
static_assert(sizeof(CK_FUNCTION_LIST) == 274);
static_assert(sizeof(CK_TOKEN_INFO) == 160);
static_assert(sizeof(FormatParams) == 35);
static_assert(sizeof(PinRetryInfo) == 8);
static_assert(sizeof(PfxParseResult) == 24);
static_assert(sizeof(AuxFunctionList) == 82);
#endif
