// Framing, secure messaging and dispatch, and the commands that belong to no larger topic.
#include "simulator/chip/chip.h"

#include <openssl/rand.h>

#include <utility>

#include "platform/byte_reader.h"
#include "simulator/chip/secure_messaging.h"

namespace qx::sim {
namespace {

constexpr size_t kHeaderSize = 5;
constexpr std::array<uint8_t, 5> kResetCommand = {'W', 'R', 'S', 'T', 0};

}  // namespace

struct Chip::Instruction {
  uint8_t cla;
  Ins ins;
  bool has_data;
  Protection protection;
  Response (Chip::*handler)(const Command&);
};

const Chip::Instruction* Chip::FindInstruction(Ins ins) {
  using enum Protection;
  static constexpr auto kInstructions = std::to_array<Instruction>({
      {0x00, Ins::kVerify, true, kNone, &Chip::Verify},
      {0x00, Ins::kManageSecurityEnvironment, true, kNone, &Chip::ManageSecurityEnvironment},
      {0x00, Ins::kChangeReferenceData, true, kNone, &Chip::ChangeReferenceData},
      {0x00, Ins::kPerformSecurityOperation, true, kNone, &Chip::PerformSecurityOperation},
      {0x00, Ins::kGenerateKeyPair, true, kNone, &Chip::GenerateKeyPair},
      {0x00, Ins::kGetChallenge, false, kNone, &Chip::GetChallenge},
      {0x00, Ins::kSelect, true, kNone, &Chip::Select},
      {0x00, Ins::kReadBinary, false, kNone, &Chip::ReadBinary},
      {0x00, Ins::kUpdateBinary, true, kNone, &Chip::UpdateBinary},
      {0x80, Ins::kReadPublicKey, false, kNone, &Chip::ReadPublicKey},
      {0x80, Ins::kReadSerial, false, kNone, &Chip::ReadSerial},
      {0x80, Ins::kGetData, false, kNone, &Chip::GetData},
      {0x84, Ins::kWriteCustomerCode, true, kTransportMac, &Chip::WriteCustomerCode},
      {0x84, Ins::kDeleteFile, true, kTransportMac, &Chip::Erase},
      {0x84, Ins::kCreateFile, true, kCreationMac, &Chip::Create},
      {0x84, Ins::kCreateKeyRecord, true, kCreationMac, &Chip::CreateKeyRecord},
      {0x84, Ins::kWriteKeyRecord, true, kEncrypted, &Chip::WriteKeyRecord},
  });
  const auto* const found = std::ranges::find(kInstructions, ins, &Instruction::ins);
  return found == kInstructions.end() ? nullptr : found;
}

Bytes Chip::Execute(ByteView apdu) {
  if (!SameBytes(apdu, kResetCommand)) return Dispatch(apdu).Encode();
  PowerOff();
  return {kAtr.begin(), kAtr.end()};
}

Response Chip::Dispatch(ByteView apdu) {
  // A challenge is good for the very next command only.
  const Bytes challenge = std::exchange(state_.challenge, {});

  if (apdu.size() < kHeaderSize) return sw::kWrongLength;
  ByteReader reader(apdu);
  const uint8_t cla = reader.U8();
  const Instruction* const instruction = FindInstruction(Ins{reader.U8()});
  if (instruction == nullptr) return sw::kUnknownInstruction;
  if (cla != instruction->cla) return sw::kWrongClass;

  Command command{.p1 = reader.U8(), .p2 = reader.U8(), .length = reader.U8()};
  const ByteView body = reader.TakeRest();
  const bool well_framed =
      instruction->has_data ? !body.empty() && body.size() == command.length : body.empty();
  if (!well_framed) return sw::kWrongLength;
  command.data.assign(body.begin(), body.end());

  if (instruction->protection != Protection::kNone) {
    const ByteView key = KeyFor(instruction->protection);
    if (body.size() < kMacSize || !HasValidMac(apdu, key, challenge)) return sw::kBadSecureMessage;
    command.data.resize(body.size() - kMacSize);
  }
  if (instruction->protection == Protection::kEncrypted) {
    std::optional<Bytes> plain = DecryptCommandData(command.data, memory_.secure_messaging_key);
    if (!plain) return sw::kBadSecureMessage;
    command.data = std::move(*plain);
  }
  return (this->*instruction->handler)(command);
}

ByteView Chip::KeyFor(Protection protection) const {
  if (protection == Protection::kEncrypted) return memory_.secure_messaging_key;
  const auto directory = memory_.directories.find(state_.directory);
  if (protection == Protection::kCreationMac && directory != memory_.directories.end()) {
    return directory->second.key;
  }
  // The one key that a chip knows before it has any file.
  return ByteView(kCreationKey).first(kCreationKey.size() / 2);
}

Response Chip::GetChallenge(const Command& command) {
  if (command.P1P2() != 0) return sw::kWrongParameters;
  if (command.length == 0 || command.length > kChallengeSize) return sw::kWrongLength;
  Bytes random(command.length);
  if (RAND_bytes(random.data(), command.length) != 1) return sw::kMemoryFailure;
  state_.challenge = random;
  return Response(random);
}

Response Chip::GetData(const Command& command) {
  if (command.p1 == kRetryByteTag) return ReadRetryByte(command);
  if (command.P1P2() != kCustomerCodeTag) return sw::kWrongParameters;
  if (command.length != memory_.customer_code.size()) return sw::kWrongLength;
  return Response(memory_.customer_code);
}

Response Chip::ReadSerial(const Command& command) {
  if (command.P1P2() != 0) return sw::kWrongParameters;
  if (command.length != memory_.serial.size()) return sw::kWrongLength;
  return Response(memory_.serial);
}

Response Chip::WriteKeyRecord(const Command& command) {
  if (command.p1 == kPinKind) return WritePinRecord(command);
  if (command.p1 == kPublicKeyKind || command.p1 == kPrivateKeyKind) return WriteRsaRecord(command);
  return sw::kWrongParameters;
}

}  // namespace qx::sim
