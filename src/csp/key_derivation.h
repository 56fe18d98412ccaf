// How CPDeriveKey makes a key from a hash value. People have data encrypted under such keys, so
// none of this may change.
#pragma once

#include "csp/csp_hash.h"
#include "csp/key_types.h"
#include "platform/bytes.h"

namespace qx {

struct DerivedKey {
  const KeyType* type = nullptr;
  SecureBytes value;  // Ends with the salt.
  size_t salt_size = 0;
};

// Fixes the value of the hash.
[[nodiscard]] CspStatus DeriveKeyValue(ALG_ID algorithm, CspHash& hash, DWORD flags,
                                       DerivedKey& key);

}  // namespace qx
