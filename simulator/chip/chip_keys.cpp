// The RSA key files. In their records the numbers are little-endian.
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "simulator/chip/chip.h"

namespace qx::sim {
namespace {

constexpr size_t kMinBits = 512;
constexpr size_t kMaxBits = 1024;

constexpr uint16_t kSetForGeneration = 0x01B8;
constexpr uint16_t kSetForPrivateOperation = 0x41B8;
constexpr uint16_t kRawRsa = 0x8680;

constexpr uint8_t kExponentTag = 0x45;
constexpr uint8_t kModulusTag = 0x4E;
constexpr uint8_t kPrivateExponentTag = 0x44;
constexpr uint8_t kTwoLengthBytes = 0x82;

bool IsSupportedSize(size_t bits) { return bits >= kMinBits && bits <= kMaxBits; }

std::optional<KeyRecord> ParseKeyRecord(ByteView record, uint8_t number_tag) {
  ByteReader reader(record);
  if (reader.U16Be() != 0 || reader.U8() != kExponentTag) return std::nullopt;
  const ByteView exponent = reader.Take(reader.U8());
  if (reader.U8() != number_tag || reader.U8() != kTwoLengthBytes) return std::nullopt;
  const ByteView number = reader.Take(reader.U16Be());
  if (!reader.AtEnd() || exponent.empty() || !IsSupportedSize(8 * number.size())) {
    return std::nullopt;
  }
  return KeyRecord{.public_exponent = {exponent.rbegin(), exponent.rend()},
                   .number = {number.rbegin(), number.rend()}};
}

Response PublicKeyAnswer(const KeyRecord& key) {
  ByteWriter writer;
  writer.U8(kExponentTag).U8(static_cast<uint8_t>(key.public_exponent.size()));
  writer.Put(Reversed(key.public_exponent));
  writer.U8(kModulusTag).U8(kTwoLengthBytes).U16Be(static_cast<uint16_t>(key.number.size()));
  writer.Put(Reversed(key.number));
  return Response(writer.View());
}

}  // namespace

bool Chip::HasKeyFile(uint8_t id) const {
  return InApplication() && memory_.public_keys.contains(id) && memory_.private_keys.contains(id);
}

// The choice of key holds for one operation.
Response Chip::ManageSecurityEnvironment(const Command& command) {
  state_.key_to_generate.reset();
  state_.key_to_use.reset();
  const bool generation = command.P1P2() == kSetForGeneration;
  if (!generation && command.P1P2() != kSetForPrivateOperation) return sw::kWrongParameters;

  const Bytes prefix = generation ? Bytes{0x83, 0x02} : Bytes{0x80, 0x01, 0x80, 0x83, 0x02};
  ByteReader reader(command.data);
  if (!SameBytes(reader.Take(prefix.size()), prefix)) return sw::kWrongData;
  const uint8_t id = reader.U8();
  if (reader.U8() != (generation ? kPublicKeyKind : kPrivateKeyKind) || !reader.AtEnd()) {
    return sw::kWrongData;
  }
  if (!HasKeyFile(id)) return sw::kRecordNotFound;
  (generation ? state_.key_to_generate : state_.key_to_use) = id;
  return sw::kOk;
}

RsaKey Chip::NextKey(size_t bits) {
  const auto queued = std::ranges::find_if(
      queued_keys_, [&](const RsaKey& key) { return BitLength(key.modulus) == bits; });
  if (queued == queued_keys_.end()) return GenerateRsaKey(bits);
  RsaKey key = std::move(*queued);
  queued_keys_.erase(queued);
  return key;
}

Response Chip::GenerateKeyPair(const Command& command) {
  const std::optional<uint8_t> id = std::exchange(state_.key_to_generate, std::nullopt);
  if (command.P1P2() != 0) return sw::kWrongParameters;
  if (command.data.size() != sizeof(uint16_t)) return sw::kWrongLength;
  if (!id || !HasKeyFile(*id)) return sw::kConditionsNotSatisfied;
  if (!IsVerified(kUserPinId)) return sw::kSecurityNotSatisfied;
  const size_t bits = ByteReader(command.data).U16Be();
  if (!IsSupportedSize(bits)) return sw::kWrongData;

  const RsaKey key = NextKey(bits);
  const Bytes exponent(kPublicExponent.begin(), kPublicExponent.end());
  memory_.private_keys[*id] = {.public_exponent = exponent, .number = key.private_exponent};
  memory_.public_keys[*id] = {.public_exponent = exponent, .number = key.modulus};
  return PublicKeyAnswer(memory_.public_keys[*id]);
}

// The private record holds no modulus: it is taken from the public record beside it.
Response Chip::PerformSecurityOperation(const Command& command) {
  const std::optional<uint8_t> id = std::exchange(state_.key_to_use, std::nullopt);
  if (command.P1P2() != kRawRsa) return sw::kWrongParameters;
  if (!id || !HasKeyFile(*id)) return sw::kConditionsNotSatisfied;
  if (!IsVerified(kUserPinId)) return sw::kSecurityNotSatisfied;
  const Bytes& exponent = memory_.private_keys.at(*id).number;
  const ByteView modulus = WithoutLeadingZeros(memory_.public_keys.at(*id).number);
  if (exponent.empty() || modulus.empty()) return sw::kRecordNotFound;
  if (command.data.size() != modulus.size()) return sw::kWrongLength;

  const std::optional<Bytes> result = ModularPower(command.data, exponent, modulus);
  return result ? Response(*result) : Response(sw::kWrongData);
}

Response Chip::ReadPublicKey(const Command& command) {
  if (command.p1 != kPublicKeyKind) return sw::kWrongParameters;
  if (command.length != 0) return sw::kWrongLength;
  if (!HasKeyFile(command.p2)) return sw::kRecordNotFound;
  const KeyRecord& key = memory_.public_keys.at(command.p2);
  return key.number.empty() ? Response(sw::kRecordNotFound) : PublicKeyAnswer(key);
}

Response Chip::WriteRsaRecord(const Command& command) {
  const bool is_public = command.p1 == kPublicKeyKind;
  if (!HasKeyFile(command.p2)) return sw::kRecordNotFound;
  if (!is_public && !IsVerified(kUserPinId)) return sw::kSecurityNotSatisfied;
  const std::optional<KeyRecord> record =
      ParseKeyRecord(command.data, is_public ? kModulusTag : kPrivateExponentTag);
  if (!record) return sw::kWrongData;
  (is_public ? memory_.public_keys : memory_.private_keys)[command.p2] = *record;
  return sw::kOk;
}

}  // namespace qx::sim
