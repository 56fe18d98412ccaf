#include "card/key_records.h"

#include "card/pin.h"
#include "platform/byte_writer.h"

namespace qx {

std::optional<SecureBytes> BuildRsaKeyRecord(KeyRecordKind kind, ByteView e, ByteView number) {
  constexpr size_t kMaxNumberSize = 128;
  constexpr size_t kMaxRecordSize = 200;

  ByteWriter record;
  record.Fill(2, 0).U8(kExponentTag).U8(static_cast<uint8_t>(e.size())).Put(Reversed(e));
  record.U8(kind == KeyRecordKind::kPublicKey ? kModulusTag : kPrivateExponentTag);
  record.U8(kTwoLengthBytes).U16Be(static_cast<uint16_t>(number.size())).Put(Reversed(number));
  if (number.size() > kMaxNumberSize || record.View().size() > kMaxRecordSize) return std::nullopt;
  return record.Finish();
}

SecureBytes BuildPinRecord(uint8_t max_tries, ByteView pin) {
  const auto tries = static_cast<uint8_t>(max_tries << 4 | max_tries);
  return ByteWriter().U8(tries).U8(0).Put(DerivePinValue(pin)).Finish();
}

}  // namespace qx
