// The provider's symmetric algorithms, and what each of them is in PKCS#11.
#pragma once

#include <algorithm>
#include <array>

#include "platform/crypto_api.h"
#include "platform/cryptoki.h"

namespace qx {

struct KeyType {
  ALG_ID algorithm;
  CK_KEY_TYPE type;
  CK_MECHANISM_TYPE generate;
  CK_MECHANISM_TYPE encrypt;   // Pads.
  CK_MECHANISM_TYPE decrypt;   // Leaves the padding, so that every piece keeps its length.
  size_t block_size;           // Also that of the IV. 0 for a stream cipher.
  size_t key_size;             // Of a generated key, unless the caller may choose and does.
  bool variable_size = false;  // The caller chooses the size, and may add a salt.
  bool on_card = false;        // The card computes, for a user who has logged in.
};

// Callers may name these two, but no slot makes such a key.
inline constexpr ALG_ID kAlgorithmIdea = 0x6605;
inline constexpr ALG_ID kAlgorithmAes = CALG_AES;

inline constexpr std::array<KeyType, 8> kKeyTypes = {{
    {CALG_DES, CKK_DES, CKM_DES_KEY_GEN, CKM_DES_CBC_PAD, CKM_DES_CBC, 8, 8},
    {CALG_3DES, CKK_DES3, CKM_DES3_KEY_GEN, CKM_DES3_CBC_PAD, CKM_DES3_CBC, 8, 24},
    {CALG_RC2, CKK_RC2, CKM_RC2_KEY_GEN, CKM_RC2_CBC_PAD, CKM_RC2_CBC, 8, 5, true},
    {CALG_RC4, CKK_RC4, CKM_RC4_KEY_GEN, CKM_RC4, CKM_RC4, 0, 5, true},
    {kAlgorithmIdea, CKK_IDEA, CKM_IDEA_KEY_GEN, CKM_IDEA_CBC_PAD, CKM_IDEA_CBC, 16, 16},
    {kAlgorithmAes, CKK_AES, CKM_AES_KEY_GEN, CKM_AES_CBC_PAD, CKM_AES_CBC, 16, 16},
    {CALG_SSF33, CKK_VENDOR_SSF33, CKM_VENDOR_SSF33_KEY_GEN, CKM_VENDOR_SSF33_CBC_PAD,
     CKM_VENDOR_SSF33_CBC, 16, 16, false, true},
    {CALG_SCB2, CKK_VENDOR_SCB2, CKM_VENDOR_SCB2_KEY_GEN, CKM_VENDOR_SCB2_CBC_PAD,
     CKM_VENDOR_SCB2_CBC, 16, 32, false, true},
}};

// A salt fills an RC2 or RC4 key up to at most 128 bits, and leaves at least 40 of them secret.
inline constexpr size_t kSaltedKeySize = 16;
inline constexpr size_t kMaxSaltSize = 11;
inline constexpr size_t kShortestSaltedKeySize = kSaltedKeySize - kMaxSaltSize;

// Whether a key of this many bytes can have a salt. One of 16 gets a salt of no bytes.
constexpr bool CanBeSalted(size_t key_size) {
  return key_size >= kShortestSaltedKeySize && key_size <= kSaltedKeySize;
}

// The cipher is keyed with these bytes and three zeros.
inline constexpr size_t kDerived3DesKeySize = 21;

// The key length in bits that the flags of CPGenKey or CPDeriveKey ask for; 0 for the default.
constexpr DWORD RequestedBits(DWORD flags) { return flags >> 16; }

// The row with `value` in that column, or null.
template <typename Value>
constexpr const KeyType* FindKeyType(Value KeyType::*column, std::type_identity_t<Value> value) {
  const auto* const found = std::ranges::find(kKeyTypes, value, column);
  return found == kKeyTypes.end() ? nullptr : found;
}

}  // namespace qx
