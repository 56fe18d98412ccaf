// The chip's command set: the class and instruction bytes of every command that the driver sends.
#pragma once

#include <cstdint>

#include "card/apdu.h"

namespace qx {

struct Instruction {
  uint8_t cla;
  uint8_t ins;

  [[nodiscard]] constexpr ApduHeader With(uint8_t p1, uint8_t p2) const {
    return {cla, ins, p1, p2};
  }
};

// ISO/IEC 7816.
inline constexpr Instruction kVerify = {0x00, 0x20};
inline constexpr Instruction kManageSecurityEnvironment = {0x00, 0x22};
inline constexpr Instruction kChangeReferenceData = {0x00, 0x24};
inline constexpr Instruction kPerformSecurityOperation = {0x00, 0x2A};
inline constexpr Instruction kGenerateKeyPair = {0x00, 0x46};
inline constexpr Instruction kGetChallenge = {0x00, 0x84};
inline constexpr Instruction kSelect = {0x00, 0xA4};
inline constexpr Instruction kReadBinary = {0x00, 0xB0};
inline constexpr Instruction kUpdateBinary = {0x00, 0xD6};

// The chip's own.
inline constexpr Instruction kReadPublicKey = {0x80, 0xE6};
inline constexpr Instruction kReadChipSerial = {0x80, 0xEA};
inline constexpr Instruction kReadCardData = {0x80, 0xFC};

// The chip's own, under secure messaging.
inline constexpr Instruction kCreateFile = {0x84, 0xE0};
inline constexpr Instruction kWriteCardData = {0x84, 0xEC};
inline constexpr Instruction kDeleteFile = {0x84, 0xEE};
inline constexpr Instruction kCreateKeyRecord = {0x84, 0xF0};
inline constexpr Instruction kWriteKeyRecord = {0x84, 0xF4};

// P1 of SELECT.
inline constexpr uint8_t kByFileId = 0x00;
inline constexpr uint8_t kByName = 0x04;

// P1 of the commands that read and write card data.
inline constexpr uint8_t kCustomerCodeData = 0x02;
inline constexpr uint8_t kPinRetryData = 0x04;

}  // namespace qx
