// Takes a PKCS#12 (PFX) file apart into what a CryptoAPI import needs.
//
// It needs no lock: every parse has a libcrypto context of its own.
#pragma once

#include <optional>

#include "platform/bytes.h"

namespace qx {

struct PfxContents {
  Bytes certificate;     // DER of the one that carries the key's local key id.
  SecureBytes key_blob;  // A PRIVATEKEYBLOB.
  Bytes chain;           // DER of the other certificates, back to back in the file's order.
};

// The file must hold an RSA key and its certificate, have a SHA-1 or MD5 MAC, and be encrypted, if
// at all, with PKCS#12's own schemes (3DES, RC2, RC4) rather than those of PKCS#5. The password
// ends at its first NUL. Gives nothing on any failure, a wrong password included.
[[nodiscard]] std::optional<PfxContents> ParsePkcs12(ByteView file, ByteView password);

}  // namespace qx
