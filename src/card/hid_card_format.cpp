// Formatting: erases the chip and builds the token's file tree on it.
//
//   MF 3F00
//     EF 2F01    the answer to reset, stamped with the customer code
//     DF 5C3E    the application
//       EF FFFD  the key file: RSA key pairs, the secure-messaging key, both PINs
//       EF A001  the header and the directories
//       EF A002  the public area
//       EF A003  the private area
#include <array>
#include <optional>

#include "card/card_answers.h"
#include "card/card_file_system.h"
#include "card/hid_card.h"
#include "card/hid_transport.h"
#include "card/instructions.h"
#include "card/pin.h"
#include "platform/byte_writer.h"

namespace qx {
namespace {

constexpr ByteView kDesMacKey = ByteView(kCreationKey).first(8);

constexpr std::array<uint8_t, 2> kMasterFileId = {0x3F, 0x00};
constexpr std::array<uint8_t, 16> kMasterFileName = {'1', 'P', 'A', 'Y', '.', 'S', 'Y',
                                                     'S', '.', 'D', 'D', 'F', '0', '1'};

constexpr ApduHeader kCreateMf = kCreateFile.With(0, 0);
constexpr ApduHeader kCreateDf = kCreateFile.With(1, 0);
constexpr ApduHeader kCreateEf = kCreateFile.With(2, 0);

// The control bytes below give each file and record its type and its access rules. What they mean
// one by one is the chip's business.

using DfControl = std::array<uint8_t, 9>;  // Starts with the file id.
constexpr DfControl kMasterFile = {0x3F, 0x00, 0x04, 0x11, 0x00, 0x50, 0xC0, 0xC0, 0x10};
constexpr DfControl kApplication = {0x5C, 0x3E, 0x06, 0x01, 0x09, 0xD5, 0xC0, 0xC0, 0x10};

using EfControl = std::array<uint8_t, 5>;
constexpr EfControl kAtrFile = {0x00, 0x80, 0x00, 0xC0, 0xC0};
constexpr EfControl kKeyFile = {0x15, 0x80, 0x00, 0x10, 0x10};
constexpr EfControl kOpenFile = {0x00, 0x00, 0x00, 0x10, 0x10};
constexpr EfControl kUserOnlyFile = {0x00, 0x00, 0x00, 0x34, 0x34};

using RecordControl = std::array<uint8_t, 7>;  // The record's size, its kind, and four more.
constexpr RecordControl kPrivateKeyRecord = {0x00, 0x8A, 0x22, 0x34, 0x04, 0x34, 0x40};
constexpr RecordControl kPublicKeyRecord = {0x00, 0x8A, 0x2A, 0x10, 0x04, 0x10, 0x40};
constexpr RecordControl kMessagingKeyRecord = {0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01};
constexpr RecordControl kUserPinRecord = {0x00, 0x10, 0x0B, 0x10, 0x04, 0x38, 0x01};
constexpr RecordControl kSoPinRecord = {0x00, 0x10, 0x0B, 0x10, 0x08, 0xC0, 0x01};

SecureBytes DescribeDf(const DfControl& control, ByteView name) {
  return ByteWriter().Put(control).Put(name).Put(kCreationKey).Finish();
}

SecureBytes DescribeEf(uint16_t id, size_t size, const EfControl& control) {
  ByteWriter data;
  data.U16Be(id).U16Be(static_cast<uint16_t>(size));
  return data.Put(control).Fill(8, 0x10).Fill(2, 0).Finish();
}

// Half of a 1024-bit key with the exponent 65537, which announces its number but has none yet.
SecureBytes DescribeKeyShell(const RecordControl& control, uint8_t number_tag) {
  ByteWriter data;
  data.Put(control).Fill(2, 0).U8(kExponentTag).U8(4).U32Le(65537);
  return data.U8(number_tag).U8(kTwoLengthBytes).U16Be(128).Finish();
}

SecureBytes DescribePin(const RecordControl& control, uint8_t tries, const char* pin) {
  return ByteWriter().Put(control).Put(BuildPinRecord(tries, AsBytes(pin))).Finish();
}

bool IsValidPin(const char* pin, PinLengthBounds bounds, uint8_t tries) {
  return pin != nullptr && bounds.Allow(AsBytes(pin).size()) && tries >= 1 && tries <= kMaxPinTries;
}

bool AreValid(const FormatParams& params) {
  return params.version.major == 1 && params.version.minor == 0 && params.label != nullptr &&
         IsValidPin(params.so_pin, kEdition.so_pin, params.so_pin_tries) &&
         IsValidPin(params.user_pin, kEdition.user_pin, params.user_pin_tries) &&
         params.key_pair_count <= kMaxKeyPairs && IsValidAreaSize(params.public_area_size) &&
         IsValidAreaSize(params.private_area_size);
}

bool CustomerCodeMatches(const CustomerCode& code, uint8_t mode) {
  const CustomerCode& ours = kEdition.customer_code;
  switch (mode) {
    case CUSTOMER_CODE_MATCH_LAST_TWO:
      return code[2] == ours[2] && code[3] == ours[3];
    case CUSTOMER_CODE_MATCH_SECOND:
      return code[1] == ours[1];
    case CUSTOMER_CODE_MATCH_NONE:
      return true;
    default:
      return code == ours;
  }
}

Apdu WithMac(ApduHeader header, ByteView data, ByteView key) {
  return {.header = header, .data = data, .mode = SmMode::kMac, .key = key};
}

}  // namespace

CK_RV HidCard::FormatCard(const FormatParams* params) {
  if (params == nullptr || !AreValid(*params)) return CKR_ARGUMENTS_BAD;
  if (const CK_RV rv = FileSystem().ReleaseCardCaches(); rv != CKR_OK) return rv;
  if (!CustomerCodeMatches(FileSystem().Header().customer_code, params->customer_code_mode)) {
    return CKR_ARGUMENTS_BAD;
  }

  CardHeader header{};
  CK_RV rv = EraseCard();
  if (rv == CKR_OK) rv = WriteCustomerCode(kEdition.customer_code);
  if (rv == CKR_OK) rv = CreateMasterFile();
  if (rv == CKR_OK) rv = CreateApplication(*params);
  if (rv == CKR_OK) rv = CreateFileSystem(*params, header);
  if (rv == CKR_OK) rv = FileSystem().CreateCaches(header);
  if (rv != CKR_OK) return rv;

  ForgetPinStatus();
  Owner().Logout();
  // The token is complete. Should this fail, the next operation opens the caches again.
  static_cast<void>(OpenCaches(/*announce=*/true));
  return CKR_OK;
}

// A blank card has no master file and refuses both commands, so only silence counts as failure.
CK_RV HidCard::EraseCard() {
  static_cast<void>(SendApdu({kSelect.With(kByFileId, 0), kMasterFileId}));
  const CardAnswer answer = SendApdu(WithMac(kDeleteFile.With(0, 0), kMasterFileId, kDesMacKey));
  return IsTransportStatus(answer.status) ? CKR_DEVICE_ERROR : CKR_OK;
}

CK_RV HidCard::WriteCustomerCode(const CustomerCode& code) {
  return Execute(WithMac(kWriteCardData.With(kCustomerCodeData, 0), code, kDesMacKey));
}

// The new file becomes the selected one.
CK_RV HidCard::Create(ApduHeader header, ByteView data) {
  return Execute(WithMac(header, data, kCreationKey));
}

CK_RV HidCard::CreateMasterFile() {
  const std::optional<SecureBytes> atr = transport_->GetAtr();
  const std::optional<Bytes> atr_file =
      atr ? MakeAtrFile(*atr, kEdition.customer_code) : std::nullopt;
  if (!atr_file) return CKR_DEVICE_ERROR;

  CK_RV rv = Execute(WithMac(kCreateMf, DescribeDf(kMasterFile, kMasterFileName), kDesMacKey));
  if (rv == CKR_OK) rv = Create(kCreateEf, DescribeEf(0x2F01, 15, kAtrFile));
  if (rv == CKR_OK) rv = UpdateBinary(0, *atr_file);
  return rv;
}

CK_RV HidCard::CreateApplication(const FormatParams& params) {
  CK_RV rv = Create(kCreateDf, DescribeDf(kApplication, CardApplicationAid));
  if (rv == CKR_OK) rv = Create(kCreateEf, DescribeEf(0xFFFD, 1390, kKeyFile));

  const auto add_record = [&](uint8_t id, ByteView record) {
    if (rv == CKR_OK) rv = Create(kCreateKeyRecord.With(0, id), record);
  };
  for (uint8_t index = 0; index < params.key_pair_count; ++index) {
    add_record(KeyPairFileId(index), DescribeKeyShell(kPrivateKeyRecord, kPrivateExponentTag));
    add_record(KeyPairFileId(index), DescribeKeyShell(kPublicKeyRecord, kModulusTag));
  }
  add_record(0, ByteWriter().Put(kMessagingKeyRecord).Fill(2, 0).Put(kSecureMessagingKey).View());
  add_record(PinId(CKU_USER), DescribePin(kUserPinRecord, params.user_pin_tries, params.user_pin));
  add_record(PinId(CKU_SO), DescribePin(kSoPinRecord, params.so_pin_tries, params.so_pin));
  return rv;
}

CK_RV HidCard::CreateFileSystem(const FormatParams& params, CardHeader& header) {
  using enum CardFileIndex;
  const auto create = [&](CardFileIndex file, size_t size, const EfControl& control) {
    return Create(kCreateEf, DescribeEf(CardFileId(file), size, control));
  };

  ChipSerial serial{};
  CK_RV rv = create(kDirectory, sizeof(DirectoryFile), kOpenFile);
  if (rv == CKR_OK) rv = ReadChipSerial(serial);
  if (rv != CKR_OK) return rv;

  header = BuildTokenHeader(params, serial);
  rv = UpdateBinary(0, BytesOf(DirectoryFile{.header = header}));
  if (rv == CKR_OK) rv = create(kPublicArea, header.public_area_size, kOpenFile);
  if (rv == CKR_OK) rv = create(kPrivateArea, header.private_area_size, kUserOnlyFile);
  return rv;
}

}  // namespace qx
