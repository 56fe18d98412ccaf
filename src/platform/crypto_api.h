// The types and constants of CryptoAPI. Include this, never <wincrypt.h> itself.
#pragma once

#include "platform/windows.h"

// A block of its own, because it needs the types above.
#include <wincrypt.h>

// libcrypto has types of these names.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
