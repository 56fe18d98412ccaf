// Moves keys out of and into a slot under encryption, by way of a session's cipher operations.
//
// The caller holds the mutex of the session's slot.
#pragma once

#include "pkcs11/session.h"

namespace qx {

// Encrypts a secret key's value with RSA, in place of any encryption that the session is running.
// A null `out` asks for the length. Whatever the outcome, it leaves no encryption of its own
// running.
[[nodiscard]] CK_RV WrapKey(Session& session, const CK_MECHANISM& mechanism,
                            CK_OBJECT_HANDLE wrapping_key, CK_OBJECT_HANDLE key, CK_BYTE_PTR out,
                            CK_ULONG& out_length);

// RSA unwraps a secret key, and 3DES-CBC an RSA private key in PKCS#8 form. A failure leaves
// neither an object nor a running decryption behind.
[[nodiscard]] CK_RV UnwrapKey(Session& session, const CK_MECHANISM& mechanism,
                              CK_OBJECT_HANDLE unwrapping_key, ByteView wrapped, Template entries,
                              CK_OBJECT_HANDLE& key);

}  // namespace qx
