// The smart-card chip: takes a command, gives an answer. It is as strict as it can be, so that a
// wrong driver fails against it. The caller serialises.
#pragma once

#include <deque>
#include <optional>
#include <set>

#include "simulator/chip/chip_memory.h"
#include "simulator/chip/command.h"
#include "simulator/chip/rsa.h"

namespace qx::sim {

inline constexpr std::array<uint8_t, 17> kAtr = {0x3B, 0x0F, 'Q', 'X', 'S', 'I', 'M',  0x01, 0x00,
                                                 0x00, 0x00, 0,   0,   0,   0,   0x90, 0x00};

class Chip {
 public:
  explicit Chip(ChipMemory memory) : memory_(std::move(memory)) {}

  // The answer is the data and the status word.
  [[nodiscard]] Bytes Execute(ByteView apdu);

  // Forgets the selection and which PINs were verified.
  void PowerOff() { state_ = {}; }

  [[nodiscard]] ChipMemory& Memory() { return memory_; }
  [[nodiscard]] const ChipMemory& Memory() const { return memory_; }
  [[nodiscard]] uint16_t SelectedFile() const { return state_.file; }
  [[nodiscard]] bool IsVerified(uint8_t pin_id) const { return state_.verified.contains(pin_id); }

  // The next request for a key of this size gets this one.
  void QueueKey(RsaKey key) { queued_keys_.push_back(std::move(key)); }

 private:
  enum class Protection { kNone, kTransportMac, kCreationMac, kEncrypted };
  struct Instruction;

  struct VolatileState {
    uint16_t directory = kMasterDf;
    uint16_t file = 0;
    std::set<uint8_t> verified;
    Bytes challenge;
    std::optional<uint8_t> key_to_generate;
    std::optional<uint8_t> key_to_use;
  };

  // chip.cpp
  static const Instruction* FindInstruction(Ins ins);
  Response Dispatch(ByteView apdu);
  [[nodiscard]] ByteView KeyFor(Protection protection) const;
  [[nodiscard]] bool InApplication() const { return state_.directory == kApplicationDf; }
  Response GetChallenge(const Command& command);
  Response GetData(const Command& command);
  Response ReadSerial(const Command& command);
  Response WriteKeyRecord(const Command& command);

  // chip_files.cpp
  Response Select(const Command& command);
  Response SelectDirectory(uint16_t id);
  [[nodiscard]] uint16_t CheckFileAccess(size_t offset, size_t length) const;
  Response ReadBinary(const Command& command);
  Response UpdateBinary(const Command& command);

  // chip_personalisation.cpp
  Response WriteCustomerCode(const Command& command);
  Response Erase(const Command& command);
  Response Create(const Command& command);
  Response CreateDedicatedFile(ByteView data, uint16_t id);
  Response CreateElementaryFile(ByteView data);
  Response CreateKeyRecord(const Command& command);
  Response CreateRsaRecord(uint8_t kind, uint8_t id, ByteView data);
  Response CreatePinRecord(uint8_t pin_id, ByteView data);

  // chip_pins.cpp
  static std::optional<PinRecord> ParsePinRecord(ByteView record);
  PinRecord* FindPin(uint8_t pin_id);
  uint16_t PresentPin(const Command& command, ByteView value);
  Response Verify(const Command& command);
  Response ChangeReferenceData(const Command& command);
  Response ReadRetryByte(const Command& command);
  Response WritePinRecord(const Command& command);

  // chip_keys.cpp
  [[nodiscard]] bool HasKeyFile(uint8_t id) const;
  Response ManageSecurityEnvironment(const Command& command);
  RsaKey NextKey(size_t bits);
  Response GenerateKeyPair(const Command& command);
  Response PerformSecurityOperation(const Command& command);
  Response ReadPublicKey(const Command& command);
  Response WriteRsaRecord(const Command& command);

  ChipMemory memory_;
  VolatileState state_;
  std::deque<RsaKey> queued_keys_;
};

}  // namespace qx::sim
