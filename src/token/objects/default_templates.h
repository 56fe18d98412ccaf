// The attributes that each class of object has, with the values that they start with. Neither a
// template nor a record can give an object any others.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/cryptoki.h"

namespace qx {

inline constexpr uint8_t kNoKeyFile = 0xFF;

struct DefaultAttribute {
  CK_ATTRIBUTE_TYPE type;
  uint32_t value;
  uint8_t length;  // How many bytes of `value` count, from the lowest.
};

using DefaultTemplate = std::span<const DefaultAttribute>;

constexpr DefaultAttribute EmptyRow(CK_ATTRIBUTE_TYPE type) { return {type, 0, 0}; }
constexpr DefaultAttribute ByteRow(CK_ATTRIBUTE_TYPE type, uint8_t value) {
  return {type, value, 1};
}
constexpr DefaultAttribute TrueRow(CK_ATTRIBUTE_TYPE type) { return ByteRow(type, CK_TRUE); }
constexpr DefaultAttribute FalseRow(CK_ATTRIBUTE_TYPE type) { return ByteRow(type, CK_FALSE); }
constexpr DefaultAttribute NumberRow(CK_ATTRIBUTE_TYPE type, uint32_t value) {
  return {type, value, sizeof value};
}

// clang-format off
inline constexpr std::array kDataDefaults = {
    NumberRow(CKA_CLASS, CKO_DATA),
    FalseRow(CKA_TOKEN),
    FalseRow(CKA_PRIVATE),
    TrueRow(CKA_MODIFIABLE),
    EmptyRow(CKA_LABEL),
    EmptyRow(CKA_APPLICATION),
    EmptyRow(CKA_VALUE),
    EmptyRow(CKA_OBJECT_ID),
};

inline constexpr std::array kContainerDefaults = {
    NumberRow(CKA_CLASS, CKO_VENDOR_CONTAINER),
    TrueRow(CKA_TOKEN),
    FalseRow(CKA_PRIVATE),
    EmptyRow(CKA_VALUE),
    EmptyRow(CKA_VENDOR_CONTAINER_NAME),
};

inline constexpr std::array kCertificateDefaults = {
    NumberRow(CKA_CLASS, CKO_CERTIFICATE),
    NumberRow(CKA_CERTIFICATE_TYPE, CKC_X_509),
    FalseRow(CKA_TOKEN),
    FalseRow(CKA_PRIVATE),
    TrueRow(CKA_MODIFIABLE),
    TrueRow(CKA_TRUSTED),
    EmptyRow(CKA_LABEL),
    EmptyRow(CKA_SUBJECT),
    EmptyRow(CKA_ID),
    EmptyRow(CKA_ISSUER),
    EmptyRow(CKA_SERIAL_NUMBER),
    EmptyRow(CKA_VALUE),
    EmptyRow(CKA_VENDOR_CONTAINER_NAME),
};

// Every key.
inline constexpr std::array kKeyDefaults = {
    FalseRow(CKA_TOKEN),
    TrueRow(CKA_MODIFIABLE),
    FalseRow(CKA_DERIVE),
    FalseRow(CKA_LOCAL),
    EmptyRow(CKA_LABEL),
    EmptyRow(CKA_ID),
    EmptyRow(CKA_START_DATE),
    EmptyRow(CKA_END_DATE),
};

// Both halves of an RSA key pair.
inline constexpr std::array kRsaKeyDefaults = {
    NumberRow(CKA_KEY_TYPE, CKK_RSA),
    EmptyRow(CKA_SUBJECT),
    EmptyRow(CKA_MODULUS),
    EmptyRow(CKA_PUBLIC_EXPONENT),
    EmptyRow(CKA_VENDOR_CONTAINER_NAME),
    ByteRow(CKA_VENDOR_KEY_FILE_INDEX, kNoKeyFile),
};

inline constexpr std::array kRsaPublicKeyDefaults = {
    NumberRow(CKA_CLASS, CKO_PUBLIC_KEY),
    FalseRow(CKA_PRIVATE),
    TrueRow(CKA_ENCRYPT),
    TrueRow(CKA_VERIFY),
    TrueRow(CKA_VERIFY_RECOVER),
    TrueRow(CKA_WRAP),
    TrueRow(CKA_TRUSTED),
    EmptyRow(CKA_MODULUS_BITS),
};

inline constexpr std::array kRsaPrivateKeyDefaults = {
    NumberRow(CKA_CLASS, CKO_PRIVATE_KEY),
    TrueRow(CKA_PRIVATE),
    TrueRow(CKA_DECRYPT),
    TrueRow(CKA_SIGN),
    TrueRow(CKA_SIGN_RECOVER),
    TrueRow(CKA_UNWRAP),
    TrueRow(CKA_SENSITIVE),
    TrueRow(CKA_ALWAYS_SENSITIVE),
    FalseRow(CKA_EXTRACTABLE),
    TrueRow(CKA_NEVER_EXTRACTABLE),
    EmptyRow(CKA_PRIVATE_EXPONENT),
    EmptyRow(CKA_PRIME_1),
    EmptyRow(CKA_PRIME_2),
    EmptyRow(CKA_EXPONENT_1),
    EmptyRow(CKA_EXPONENT_2),
    EmptyRow(CKA_COEFFICIENT),
};

inline constexpr std::array kSecretKeyDefaults = {
    NumberRow(CKA_CLASS, CKO_SECRET_KEY),
    EmptyRow(CKA_KEY_TYPE),  // Each kind of key fills in its own.
    TrueRow(CKA_PRIVATE),
    TrueRow(CKA_ENCRYPT),
    TrueRow(CKA_DECRYPT),
    FalseRow(CKA_SIGN),
    FalseRow(CKA_VERIFY),
    FalseRow(CKA_WRAP),
    FalseRow(CKA_UNWRAP),
    FalseRow(CKA_SENSITIVE),
    FalseRow(CKA_ALWAYS_SENSITIVE),
    TrueRow(CKA_EXTRACTABLE),
    FalseRow(CKA_NEVER_EXTRACTABLE),
    EmptyRow(CKA_VALUE),
    EmptyRow(CKA_VALUE_LEN),
};
// clang-format on

}  // namespace qx
