// Selecting, reading and writing files.
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "simulator/chip/chip.h"

namespace qx::sim {
namespace {

constexpr uint16_t kSelectById = 0x0000;
constexpr uint16_t kSelectByName = 0x0400;

uint16_t ParentOf(uint16_t file) { return file == kAtrEf ? kMasterDf : kApplicationDf; }

// A file control template with the identifier and, last, the size.
Response FileControl(uint16_t id, size_t size) {
  ByteWriter writer;
  writer.U8(0x62).U8(8);
  writer.U8(0x83).U8(2).U16Be(id);
  writer.U8(0x80).U8(2).U16Be(static_cast<uint16_t>(size));
  return Response(writer.View());
}

}  // namespace

Response Chip::Select(const Command& command) {
  if (command.P1P2() == kSelectByName) {
    for (const auto& [id, directory] : memory_.directories) {
      if (directory.name == command.data) return SelectDirectory(id);
    }
    return sw::kFileNotFound;
  }
  if (command.P1P2() != kSelectById) return sw::kWrongParameters;
  if (command.data.size() != sizeof(uint16_t)) return sw::kWrongLength;

  const uint16_t id = ByteReader(command.data).U16Be();
  if (memory_.directories.contains(id)) return SelectDirectory(id);
  const auto file = memory_.files.find(id);
  if (file == memory_.files.end() || ParentOf(id) != state_.directory) return sw::kFileNotFound;
  state_.file = id;
  return FileControl(id, file->second.size());
}

Response Chip::SelectDirectory(uint16_t id) {
  state_.directory = id;
  state_.file = 0;
  return FileControl(id, 0);
}

uint16_t Chip::CheckFileAccess(size_t offset, size_t length) const {
  const auto file = memory_.files.find(state_.file);
  if (file == memory_.files.end()) return sw::kNoCurrentFile;
  if (state_.file == kKeyEf || (state_.file == kPrivateEf && !IsVerified(kUserPinId))) {
    return sw::kSecurityNotSatisfied;
  }
  if (length == 0) return sw::kWrongLength;
  return offset + length <= file->second.size() ? sw::kOk : sw::kOutsideFile;
}

Response Chip::ReadBinary(const Command& command) {
  const uint16_t status = CheckFileAccess(command.P1P2(), command.length);
  if (status != sw::kOk) return status;
  return Response(ByteView(memory_.files.at(state_.file)).subspan(command.P1P2(), command.length));
}

Response Chip::UpdateBinary(const Command& command) {
  const uint16_t status = CheckFileAccess(command.P1P2(), command.data.size());
  if (status != sw::kOk) return status;
  std::ranges::copy(command.data, memory_.files.at(state_.file).begin() + command.P1P2());
  return sw::kOk;
}

}  // namespace qx::sim
