#include "card/pin.h"

#include <openssl/md5.h>

#include <algorithm>
#include <array>

#include "card/apdu.h"

namespace qx {
namespace {

constexpr CK_FLAGS kCountLow = CKF_USER_PIN_COUNT_LOW;
constexpr CK_FLAGS kFinalTry = CKF_USER_PIN_FINAL_TRY;
constexpr CK_FLAGS kLocked = CKF_USER_PIN_LOCKED;

constexpr int kSoFlagShift = 4;
static_assert(kCountLow << kSoFlagShift == CKF_SO_PIN_COUNT_LOW &&
              kFinalTry << kSoFlagShift == CKF_SO_PIN_FINAL_TRY &&
              kLocked << kSoFlagShift == CKF_SO_PIN_LOCKED);

struct PinVerdict {
  uint16_t first_status;
  uint16_t last_status;
  CK_FLAGS set;
  CK_FLAGS cleared;
  CK_RV result;
};

// 63Cx is a wrong PIN with x tries left; 6983 is a PIN that was blocked already.
constexpr std::array<PinVerdict, 5> kPinVerdicts = {{
    {SW_SUCCESS, SW_SUCCESS, 0, kCountLow | kFinalTry | kLocked, CKR_OK},
    {0x6983, 0x6983, kLocked, kCountLow | kFinalTry, CKR_PIN_LOCKED},
    {0x63C0, 0x63C0, kLocked, kCountLow | kFinalTry, CKR_PIN_INCORRECT},
    {0x63C1, 0x63C1, kCountLow | kFinalTry, kLocked, CKR_PIN_INCORRECT},
    {0x63C2, 0x63CF, kCountLow, kLocked, CKR_PIN_INCORRECT},
}};

}  // namespace

SecureBytes DerivePinValue(ByteView pin) {
  SecureBytes value(MD5_DIGEST_LENGTH);
  MD5(pin.data(), pin.size(), value.data());
  std::ranges::replace(value, uint8_t{0xFF}, uint8_t{0xFE});
  return value;
}

CK_RV ApplyPinStatus(CK_USER_TYPE user, uint16_t status, CK_FLAGS& flags) {
  // The card has not said that the PIN is wrong, and a user who is told so would try others.
  if (IsTransportStatus(status)) return CKR_DEVICE_ERROR;

  const int shift = user == CKU_USER ? 0 : kSoFlagShift;
  for (const PinVerdict& verdict : kPinVerdicts) {
    if (status < verdict.first_status || status > verdict.last_status) continue;
    flags = (flags & ~(verdict.cleared << shift)) | verdict.set << shift;
    return verdict.result;
  }
  return CKR_PIN_INCORRECT;
}

}  // namespace qx
