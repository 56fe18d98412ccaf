// The two key pairs of a container, as CryptoAPI names them and as the container holds them.
#pragma once

#include "platform/crypto_api.h"
#include "token/objects/container_object.h"

namespace qx {

// The same in every context, and outside every range of object handles.
inline constexpr HCRYPTKEY EXCHANGE_KEY_HANDLE = 0xFFFF0F1A;
inline constexpr HCRYPTKEY SIGNATURE_KEY_HANDLE = 0xFFFF0E1B;

struct UserKey {
  HCRYPTKEY handle;
  DWORD key_spec;
  ALG_ID algorithm;
  bool encrypts;
  KeyUsageCode public_key;
  KeyUsageCode private_key;
  KeyUsageCode certificate;
};

inline constexpr UserKey kExchangeKey = {
    .handle = EXCHANGE_KEY_HANDLE,
    .key_spec = AT_KEYEXCHANGE,
    .algorithm = CALG_RSA_KEYX,
    .encrypts = true,
    .public_key = KeyUsageCode::kExchangePublicKey,
    .private_key = KeyUsageCode::kExchangePrivateKey,
    .certificate = KeyUsageCode::kExchangeCertificate,
};

inline constexpr UserKey kSignatureKey = {
    .handle = SIGNATURE_KEY_HANDLE,
    .key_spec = AT_SIGNATURE,
    .algorithm = CALG_RSA_SIGN,
    .encrypts = false,
    .public_key = KeyUsageCode::kSignaturePublicKey,
    .private_key = KeyUsageCode::kSignaturePrivateKey,
    .certificate = KeyUsageCode::kSignatureCertificate,
};

inline constexpr DWORD kBothKeySpecs = AT_KEYEXCHANGE | AT_SIGNATURE;

// Null for any other handle.
constexpr const UserKey* UserKeyOfHandle(HCRYPTKEY handle) {
  for (const UserKey* key : {&kExchangeKey, &kSignatureKey}) {
    if (key->handle == handle) return key;
  }
  return nullptr;
}

// Callers name a pair by its key specification or by its algorithm. Null for anything else.
constexpr const UserKey* UserKeyOfKind(DWORD kind) {
  for (const UserKey* key : {&kExchangeKey, &kSignatureKey}) {
    if (key->key_spec == kind || key->algorithm == kind) return key;
  }
  return nullptr;
}

}  // namespace qx
