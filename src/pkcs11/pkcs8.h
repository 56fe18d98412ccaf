// RSA private keys in the PrivateKeyInfo form of PKCS#8, as wrapped keys and PKCS#12 files hold
// them.
#pragma once

#include <openssl/x509.h>

#include <optional>

#include "platform/openssl.h"
#include "token/objects/rsa_components.h"

namespace qx {

using PrivateKeyInfo = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// Nothing for a damaged key, one of another algorithm, or one with more than two primes.
[[nodiscard]] std::optional<RsaComponents> DecodeRsaPrivateKey(const PKCS8_PRIV_KEY_INFO* info);
// Whatever follows the DER, such as a cipher's padding, is ignored.
[[nodiscard]] std::optional<RsaComponents> DecodeRsaPrivateKey(ByteView der);

}  // namespace qx
