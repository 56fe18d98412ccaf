// The form in which a PIN reaches the card, and what the card's verdict on it means.
// No state, no lock.
#pragma once

#include <cstdint>

#include "platform/bytes.h"
#include "platform/cryptoki.h"

namespace qx {

inline constexpr uint8_t kMaxPinTries = 15;

// The card's number for a PIN. Whoever is not the user is the security officer.
constexpr uint8_t PinId(CK_USER_TYPE user) { return user == CKU_USER ? 0 : 1; }

// The two halves of a PIN's retry byte.
constexpr uint8_t MaxTries(uint8_t retry_byte) { return retry_byte >> 4; }
constexpr uint8_t TriesLeft(uint8_t retry_byte) { return retry_byte & 0x0F; }

// 16 bytes, as good as the PIN itself to anyone who learns them.
[[nodiscard]] SecureBytes DerivePinValue(ByteView pin);

// The result of a VERIFY or CHANGE REFERENCE DATA that ended with `status`. Updates that PIN's
// COUNT_LOW, FINAL_TRY and LOCKED bits in the token's `flags`.
[[nodiscard]] CK_RV ApplyPinStatus(CK_USER_TYPE user, uint16_t status, CK_FLAGS& flags);

}  // namespace qx
