// The two PINs and their retry counters.
#include "platform/byte_reader.h"
#include "simulator/chip/chip.h"

namespace qx::sim {

std::optional<PinRecord> Chip::ParsePinRecord(ByteView record) {
  ByteReader reader(record);
  const uint8_t retry_byte = reader.U8();
  const uint8_t reserved = reader.U8();
  const ByteView value = reader.TakeRest();
  const auto tries = static_cast<uint8_t>(retry_byte >> 4);
  if (tries == 0 || (retry_byte & 0x0F) != tries || reserved != 0 ||
      value.size() != kPinValueSize) {
    return std::nullopt;
  }
  return PinRecord{.max_tries = tries, .tries_left = tries, .value = {value.begin(), value.end()}};
}

PinRecord* Chip::FindPin(uint8_t pin_id) {
  const auto pin = memory_.pins.find(pin_id);
  return InApplication() && pin != memory_.pins.end() ? &pin->second : nullptr;
}

uint16_t Chip::PresentPin(const Command& command, ByteView value) {
  if (command.p1 != 0) return sw::kWrongParameters;
  PinRecord* const pin = FindPin(command.p2);
  if (pin == nullptr) return sw::kRecordNotFound;
  if (pin->tries_left == 0) return sw::kPinBlocked;
  if (!SameBytes(value, pin->value)) {
    if (--pin->tries_left == 0) state_.verified.erase(command.p2);
    return sw::kWrongPin | pin->tries_left;
  }
  pin->tries_left = pin->max_tries;
  state_.verified.insert(command.p2);
  return sw::kOk;
}

Response Chip::Verify(const Command& command) {
  if (command.data.size() > kPinValueSize) return sw::kWrongLength;
  return PresentPin(command, command.data);
}

Response Chip::ChangeReferenceData(const Command& command) {
  const ByteView values = command.data;
  if (values.size() != 2 * kPinValueSize) return sw::kWrongLength;
  const uint16_t status = PresentPin(command, values.first(kPinValueSize));
  if (status != sw::kOk) return status;
  memory_.pins.at(command.p2).value.assign(values.begin() + kPinValueSize, values.end());
  return sw::kOk;
}

Response Chip::ReadRetryByte(const Command& command) {
  if (command.length != 1) return sw::kWrongLength;
  const PinRecord* const pin = FindPin(command.p2);
  if (pin == nullptr) return sw::kRecordNotFound;
  return Response(Bytes{static_cast<uint8_t>(pin->max_tries << 4 | pin->tries_left)});
}

// The security officer may replace the user's PIN. Nobody may replace the officer's.
Response Chip::WritePinRecord(const Command& command) {
  PinRecord* const pin = FindPin(command.p2);
  if (pin == nullptr) return sw::kRecordNotFound;
  if (command.p2 != kUserPinId || !IsVerified(kSoPinId)) return sw::kSecurityNotSatisfied;
  const std::optional<PinRecord> record = ParsePinRecord(command.data);
  if (!record) return sw::kWrongData;
  *pin = *record;
  state_.verified.erase(kUserPinId);
  return sw::kOk;
}

}  // namespace qx::sim
