/*
 * Turns a caller's CK_MECHANISM into a CipherSettings. ReadCipherSettings looks the type up in one
 * table, resets the settings to that row, and then hands the parameter to a reader chosen by key
 * type and chaining. RC2 has a reader of its own, because its parameter carries more than an IV;
 * the other mechanisms without chaining ignore theirs.
 */
#include "pkcs11/engine/cipher_mechanism.h"

#include "platform/byte_reader.h"

namespace qx {
namespace {

using enum CipherMode;

// Types must be unique, since a lookup takes the first match. A padded row needs a kCbc row of the
// same key type, or TypeWithoutPadding falls back to the padded type.
constexpr auto kMechanisms = std::to_array<CipherMechanism>({
    {CKM_RSA_PKCS, CKK_RSA, kRsa},
    {CKM_RSA_X_509, CKK_RSA, kRsa},
    {CKM_RC4, CKK_RC4, kStream},
    {CKM_RC2_ECB, CKK_RC2, kEcb},
    {CKM_RC2_CBC, CKK_RC2, kCbc},
    {CKM_RC2_CBC_PAD, CKK_RC2, kCbcPad},
    {CKM_DES_ECB, CKK_DES, kEcb},
    {CKM_DES_CBC, CKK_DES, kCbc},
    {CKM_DES_CBC_PAD, CKK_DES, kCbcPad},
    {CKM_DES3_ECB, CKK_DES3, kEcb},
    {CKM_DES3_CBC, CKK_DES3, kCbc},
    {CKM_DES3_CBC_PAD, CKK_DES3, kCbcPad},
    {CKM_VENDOR_SSF33_ECB, CKK_VENDOR_SSF33, kEcb},
    {CKM_VENDOR_SSF33_CBC, CKK_VENDOR_SSF33, kCbc},
    {CKM_VENDOR_SSF33_CBC_PAD, CKK_VENDOR_SSF33, kCbcPad},
    {CKM_VENDOR_SCB2_ECB, CKK_VENDOR_SCB2, kEcb},
    {CKM_VENDOR_SCB2_CBC, CKK_VENDOR_SCB2, kCbc},
    {CKM_VENDOR_SCB2_CBC_PAD, CKK_VENDOR_SCB2, kCbcPad},
});

constexpr size_t kMaxEncryptionParameter = 256;

// The effective key bits, then for CBC the IV. Only decryption insists on a whole IV; encryption
// fills it up with zeros.
CK_RV ReadRc2Parameter(ByteView parameter, CipherSettings& settings) {
  ByteReader reader(parameter);
  settings.rc2_effective_bits = reader.U32Le();
  if (!reader.Ok()) return CKR_MECHANISM_PARAM_INVALID;
  if (!settings.mechanism.IsChained()) return CKR_OK;

  if (settings.direction == CipherDirection::kDecrypt && reader.Remaining() != kHostBlockSize) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  // A short IV leaves the zeros that ReadCipherSettings put there, and surplus bytes are ignored.
  // An encryption parameter of 9 bytes gives 4 to the bits and 5 to the IV.
  std::ranges::copy(reader.Take(std::min(reader.Remaining(), kHostBlockSize)), settings.iv.begin());
  return CKR_OK;
}

CK_RV ReadIv(ByteView parameter, CipherSettings& settings) {
  const CipherMechanism& mechanism = settings.mechanism;
  if (parameter.size() == mechanism.BlockSize()) {
    std::ranges::copy(parameter, settings.iv.begin());
    return CKR_OK;
  }
  // The result is not the same for every cipher, and applications may rely on that.
  const bool des_decryption =
      mechanism.key_type == CKK_DES && settings.direction == CipherDirection::kDecrypt;
  return mechanism.IsVendor() || des_decryption ? CKR_MECHANISM_INVALID
                                                : CKR_MECHANISM_PARAM_INVALID;
}

}  // namespace

CK_MECHANISM_TYPE CipherMechanism::TypeWithoutPadding() const {
  for (const CipherMechanism& row : kMechanisms) {
    if (mode == kCbcPad && row.mode == kCbc && row.key_type == key_type) return row.type;
  }
  return type;
}

CK_RV ReadCipherSettings(const CK_MECHANISM& given, CipherDirection direction,
                         CipherSettings& settings) {
  if (direction == CipherDirection::kEncrypt && given.ulParameterLen > kMaxEncryptionParameter) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const CK_MECHANISM_TYPE type = given.mechanism;
  const auto* const mechanism = std::ranges::find(kMechanisms, type, &CipherMechanism::type);
  if (mechanism == kMechanisms.end()) return CKR_MECHANISM_INVALID;
  // Replacing the whole struct also zeroes the IV, which ReadRc2Parameter counts on when it fills
  // only part of it.
  settings = {.mechanism = *mechanism, .direction = direction};

  const auto* const bytes = static_cast<const uint8_t*>(given.pParameter);
  // A null pointer counts as an empty parameter whatever its length says, so RC2 and the chained
  // modes refuse it, while RC4 does not mind.
  const ByteView parameter = bytes == nullptr ? ByteView() : ByteView(bytes, given.ulParameterLen);
  if (mechanism->key_type == CKK_RC2) return ReadRc2Parameter(parameter, settings);
  return mechanism->IsChained() ? ReadIv(parameter, settings) : CKR_OK;
}

}  // namespace qx
