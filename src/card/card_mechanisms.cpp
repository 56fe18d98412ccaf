// The mechanisms that a token reports.
#include <algorithm>
#include <array>

#include "card/card_base.h"

namespace qx {
namespace {

struct MechanismEntry {
  CK_MECHANISM_TYPE type;
  CK_MECHANISM_INFO info;
};

constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kWrappingCipher = kCipher | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kSignature = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kRsa = kWrappingCipher | kSignature | CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER;

// Key sizes are in bits, except that the DES ciphers give theirs in bytes.
constexpr std::array<MechanismEntry, 20> kMechanisms = {{
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {512, 2048, CKF_GENERATE_KEY_PAIR}},
    {CKM_RSA_PKCS, {512, 2048, kRsa}},
    {CKM_RSA_X_509, {512, 1024, kRsa | CKF_HW}},
    {CKM_MD2_RSA_PKCS, {512, 2048, kSignature}},
    {CKM_MD5_RSA_PKCS, {512, 2048, kSignature}},
    {CKM_SHA1_RSA_PKCS, {512, 2048, kSignature}},
    {CKM_RC2_KEY_GEN, {8, 1024, CKF_GENERATE}},
    {CKM_RC2_ECB, {8, 1024, kWrappingCipher}},
    {CKM_RC2_CBC, {8, 1024, kWrappingCipher}},
    {CKM_RC4_KEY_GEN, {8, 2048, CKF_GENERATE}},
    {CKM_RC4, {8, 2048, kCipher}},
    {CKM_DES_KEY_GEN, {56, 56, CKF_GENERATE}},
    {CKM_DES_ECB, {8, 8, kWrappingCipher}},
    {CKM_DES_CBC, {8, 8, kWrappingCipher}},
    {CKM_DES3_KEY_GEN, {112, 112, CKF_GENERATE}},
    {CKM_DES3_ECB, {24, 24, kWrappingCipher}},
    {CKM_DES3_CBC, {24, 24, kWrappingCipher}},
    {CKM_MD2, {0, 0, CKF_DIGEST}},
    {CKM_MD5, {0, 0, CKF_DIGEST}},
    {CKM_SHA_1, {0, 0, CKF_DIGEST}},
}};
static_assert(std::ranges::is_sorted(kMechanisms, {}, &MechanismEntry::type),
              "callers get the list in ascending order");

const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) {
  const auto found = std::ranges::find(kMechanisms, type, &MechanismEntry::type);
  return found == kMechanisms.end() ? nullptr : &*found;
}

}  // namespace

CK_RV CardBase::GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) const {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG room = *count;
  *count = kMechanisms.size();
  if (list == nullptr) return CKR_OK;
  if (room < kMechanisms.size()) return CKR_BUFFER_TOO_SMALL;
  std::ranges::transform(kMechanisms, list, &MechanismEntry::type);
  return CKR_OK;
}

CK_RV CardBase::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) const {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const MechanismEntry* entry = FindMechanism(type);
  if (entry == nullptr) return CKR_MECHANISM_INVALID;
  *info = entry->info;
  return CKR_OK;
}

// A mechanism that is not listed, such as a vendor cipher, is left for the card to judge.
bool CardBase::IsHardwareMechanism(CK_MECHANISM_TYPE type) const {
  const MechanismEntry* entry = FindMechanism(type);
  return entry == nullptr || (entry->info.flags & CKF_HW) != 0;
}

}  // namespace qx
