// Erasing the chip and creating its files and records.
//
// The meaning of most control bytes is the chip maker's secret. So the chip accepts only those that
// real tokens are formatted with, and has the access rules that they stand for built in.
#include "platform/byte_reader.h"
#include "simulator/chip/chip.h"

namespace qx::sim {
namespace {

constexpr size_t kDfNameSize = 16;
constexpr size_t kTripleDesKeySize = 16;

constexpr uint16_t kCreateMasterDf = 0x0000;
constexpr uint16_t kCreateDf = 0x0100;
constexpr uint16_t kCreateEf = 0x0200;

struct FileTemplate {
  uint16_t id;
  uint16_t parent;
  std::string_view control;  // In hexadecimal, like all control bytes here.
};

constexpr auto kElementaryFiles = std::to_array<FileTemplate>({
    {kAtrEf, kMasterDf, "008000C0C010101010101010100000"},
    {kKeyEf, kApplicationDf, "158000101010101010101010100000"},
    {kHeaderEf, kApplicationDf, "000000101010101010101010100000"},
    {kPublicEf, kApplicationDf, "000000101010101010101010100000"},
    {kPrivateEf, kApplicationDf, "000000343410101010101010100000"},
});

constexpr std::string_view kMasterDfControl = "3F0004110050C0C010";
constexpr std::string_view kApplicationDfControl = "5C3E060109D5C0C010";
constexpr std::string_view kPrivateKeyShell = "008A2234043440000045040100010044820080";
constexpr std::string_view kPublicKeyShell = "008A2A1004104000004504010001004E820080";
constexpr std::string_view kSecureMessagingKeyControl = "0010031010C0010000";
constexpr std::string_view kUserPinControl = "00100B10043801";
constexpr std::string_view kSoPinControl = "00100B1008C001";

// What follows the control bytes, or nothing when the data begin otherwise.
ByteView After(std::string_view control, ByteView data) {
  return BytesToHex(data).starts_with(control) ? data.subspan(control.size() / 2) : ByteView();
}

Bytes Copy(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

Response Chip::WriteCustomerCode(const Command& command) {
  if (command.P1P2() != kCustomerCodeTag) return sw::kWrongParameters;
  if (command.data.size() != memory_.customer_code.size()) return sw::kWrongLength;
  std::ranges::copy(command.data, memory_.customer_code.begin());
  return sw::kOk;
}

Response Chip::Erase(const Command& command) {
  if (command.P1P2() != 0) return sw::kWrongParameters;
  if (BytesToHex(command.data) != "3F00") return sw::kWrongData;
  if (!memory_.directories.contains(kMasterDf)) return sw::kFileNotFound;
  memory_ = {.serial = memory_.serial, .customer_code = memory_.customer_code};
  state_ = {};
  return sw::kOk;
}

Response Chip::Create(const Command& command) {
  if (command.P1P2() == kCreateMasterDf) return CreateDedicatedFile(command.data, kMasterDf);
  if (!memory_.directories.contains(kMasterDf)) return sw::kConditionsNotSatisfied;
  if (command.P1P2() == kCreateDf) return CreateDedicatedFile(command.data, kApplicationDf);
  if (command.P1P2() == kCreateEf) return CreateElementaryFile(command.data);
  return sw::kWrongParameters;
}

Response Chip::CreateDedicatedFile(ByteView data, uint16_t id) {
  const ByteView rest = After(id == kMasterDf ? kMasterDfControl : kApplicationDfControl, data);
  if (rest.size() != kDfNameSize + kTripleDesKeySize) return sw::kWrongData;
  if (memory_.directories.contains(id)) return sw::kAlreadyExists;
  memory_.directories[id] = {.name = Copy(rest.first(kDfNameSize)),
                             .key = Copy(rest.last(kTripleDesKeySize))};
  return SelectDirectory(id).status;
}

Response Chip::CreateElementaryFile(ByteView data) {
  ByteReader reader(data);
  const uint16_t id = reader.U16Be();
  const uint16_t size = reader.U16Be();
  const auto* const file = std::ranges::find(kElementaryFiles, id, &FileTemplate::id);
  if (file == kElementaryFiles.end() || size == 0 ||
      BytesToHex(reader.TakeRest()) != file->control) {
    return sw::kWrongData;
  }
  if (file->parent != state_.directory) return sw::kConditionsNotSatisfied;
  if (!memory_.files.emplace(id, Bytes(size)).second) return sw::kAlreadyExists;
  state_.file = id;
  return sw::kOk;
}

Response Chip::CreateKeyRecord(const Command& command) {
  if (command.p1 != 0) return sw::kWrongParameters;
  if (!InApplication() || !memory_.files.contains(kKeyEf)) return sw::kConditionsNotSatisfied;
  ByteReader reader(command.data);
  reader.Skip(2);
  const uint8_t kind = reader.U8();
  if (kind == kPinKind) return CreatePinRecord(command.p2, command.data);
  if (kind != kSecureMessagingKeyKind) return CreateRsaRecord(kind, command.p2, command.data);

  const ByteView key = After(kSecureMessagingKeyControl, command.data);
  if (command.p2 != 0) return sw::kWrongParameters;
  if (key.size() != kTripleDesKeySize) return sw::kWrongData;
  if (!memory_.secure_messaging_key.empty()) return sw::kAlreadyExists;
  memory_.secure_messaging_key = Copy(key);
  return sw::kOk;
}

Response Chip::CreateRsaRecord(uint8_t kind, uint8_t id, ByteView data) {
  const bool is_public = kind == kPublicKeyKind;
  if (id == 0 || id > kMaxKeyFiles) return sw::kWrongParameters;
  if (BytesToHex(data) != (is_public ? kPublicKeyShell : kPrivateKeyShell)) return sw::kWrongData;
  auto& records = is_public ? memory_.public_keys : memory_.private_keys;
  return records.try_emplace(id).second ? sw::kOk : sw::kAlreadyExists;
}

Response Chip::CreatePinRecord(uint8_t pin_id, ByteView data) {
  if (pin_id != kUserPinId && pin_id != kSoPinId) return sw::kWrongParameters;
  const std::optional<PinRecord> record =
      ParsePinRecord(After(pin_id == kUserPinId ? kUserPinControl : kSoPinControl, data));
  if (!record) return sw::kWrongData;
  return memory_.pins.emplace(pin_id, *record).second ? sw::kOk : sw::kAlreadyExists;
}

}  // namespace qx::sim
