// The vocabulary of the simulated chip: instruction bytes, status words and file identifiers.
#pragma once

#include <cstdint>

namespace qx::sim {

enum class Ins : uint8_t {
  kVerify = 0x20,
  kManageSecurityEnvironment = 0x22,
  kChangeReferenceData = 0x24,
  kPerformSecurityOperation = 0x2A,
  kGenerateKeyPair = 0x46,
  kReset = 0x52,  // The second letter of the reader command "WRST".
  kGetChallenge = 0x84,
  kSelect = 0xA4,
  kReadBinary = 0xB0,
  kGetResponse = 0xC0,
  kUpdateBinary = 0xD6,
  kCreateFile = 0xE0,
  kReadPublicKey = 0xE6,
  kReadSerial = 0xEA,
  kWriteCustomerCode = 0xEC,
  kDeleteFile = 0xEE,
  kCreateKeyRecord = 0xF0,
  kWriteKeyRecord = 0xF4,
  kGetData = 0xFC,  // The customer code, or the retry byte of a PIN.
};

namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kMoreData = 0x6100;  // Plus the number of bytes that wait.
inline constexpr uint16_t kWrongPin = 0x63C0;  // Plus the tries left.
inline constexpr uint16_t kMemoryFailure = 0x6581;
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kPinBlocked = 0x6983;
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kNoCurrentFile = 0x6986;
inline constexpr uint16_t kBadSecureMessage = 0x6988;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kWrongParameters = 0x6A86;
inline constexpr uint16_t kRecordNotFound = 0x6A88;
inline constexpr uint16_t kAlreadyExists = 0x6A89;
inline constexpr uint16_t kOutsideFile = 0x6B00;
inline constexpr uint16_t kUnknownInstruction = 0x6D00;
inline constexpr uint16_t kWrongClass = 0x6E00;
}  // namespace sw

inline constexpr uint16_t kMasterDf = 0x3F00;
inline constexpr uint16_t kApplicationDf = 0x5C3E;
inline constexpr uint16_t kForeignDf = 0x5015;  // Marks a card that other software laid out.

inline constexpr uint16_t kAtrEf = 0x2F01;
inline constexpr uint16_t kKeyEf = 0xFFFD;
inline constexpr uint16_t kHeaderEf = 0xA001;  // The token header and the two directories.
inline constexpr uint16_t kPublicEf = 0xA002;
inline constexpr uint16_t kPrivateEf = 0xA003;

// What Ins::kGetData asks for: the first is P1 and P2, the second P1 alone.
inline constexpr uint16_t kCustomerCodeTag = 0x0200;
inline constexpr uint8_t kRetryByteTag = 0x04;

// The kinds of record in the key file.
inline constexpr uint8_t kSecureMessagingKeyKind = 0x03;
inline constexpr uint8_t kPinKind = 0x0B;
inline constexpr uint8_t kPrivateKeyKind = 0x22;
inline constexpr uint8_t kPublicKeyKind = 0x2A;

// The references of the two PINs.
inline constexpr uint8_t kUserPinId = 0;
inline constexpr uint8_t kSoPinId = 1;

}  // namespace qx::sim
