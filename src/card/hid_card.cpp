#include "card/hid_card.h"

#include <algorithm>
#include <utility>

#include "card/card_answers.h"
#include "card/hid_transport.h"
#include "card/instructions.h"
#include "card/pin.h"
#include "platform/byte_writer.h"

namespace qx {
namespace {

constexpr DWORD kSlowCommandTimeoutMs = 120'000;
constexpr size_t kMaxSelectAnswer = 100;

// P1 and P2 of MANAGE SECURITY ENVIRONMENT, and what its data are made of.
constexpr uint8_t kSetForGeneration = 0x01;
constexpr uint8_t kSetForComputation = 0x41;
constexpr uint8_t kConfidentialityTemplate = 0xB8;
constexpr std::array<uint8_t, 3> kRawRsaAlgorithm = {0x80, 0x01, 0x80};

constexpr ApduHeader kRawRsa = kPerformSecurityOperation.With(0x86, 0x80);

// The search for primes has no fixed duration, and the other two may rewrite most of the chip's
// memory. Giving up on any of them early would leave the card busy and its state unknown.
DWORD TimeoutFor(ApduHeader header) {
  const bool slow = header.ins == kGenerateKeyPair.ins || header.ins == kCreateFile.ins ||
                    header.ins == kDeleteFile.ins;
  return slow ? kSlowCommandTimeoutMs : HidTransport::kDefaultTimeoutMs;
}

std::array<uint8_t, 4> KeyReference(uint8_t index, KeyRecordKind kind) {
  return {0x83, 0x02, KeyPairFileId(index), static_cast<uint8_t>(kind)};
}

std::array<uint8_t, 2> BigEndian(size_t number) {
  return {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
}

ApduHeader AtOffset(Instruction instruction, size_t offset) {
  const auto [high, low] = BigEndian(offset);
  return instruction.With(high, low);
}

// Calls `step` with the position and the bytes of each chunk, until one fails.
template <typename View>
CK_RV ForEachChunk(View bytes, size_t chunk_size, auto step) {
  for (size_t at = 0; at < bytes.size(); at += chunk_size) {
    const CK_RV rv = step(at, bytes.subspan(at, std::min(chunk_size, bytes.size() - at)));
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CardAnswer Transmit(HidTransport& transport, const Apdu& apdu, const DesBlock& challenge,
                    DWORD timeout_ms) {
  const std::optional<SecureBytes> command = EncodeApdu(apdu, challenge);
  if (!command) return {SW_ENCODING_FAILED};
  const std::optional<SecureBytes> reply =
      transport.HidExchange(*command, kMaxReplySize, timeout_ms);
  return reply ? ParseAnswer(*reply, apdu.le) : CardAnswer{SW_TRANSPORT_FAILED};
}

// For a command whose answer must fill `out` exactly.
CK_RV Fill(const CardAnswer& answer, MutableByteView out) {
  if (!answer.Ok() || answer.data.size() != out.size()) return CKR_DEVICE_ERROR;
  std::ranges::copy(answer.data, out.begin());
  return CKR_OK;
}

Apdu CustomerCodeQuery() {
  return {.header = kReadCardData.With(kCustomerCodeData, 0), .le = sizeof(CustomerCode)};
}

}  // namespace

CK_RV ReadCustomerCodeOf(const std::string& device_path, CustomerCode& code, WaitLimit limit) {
  HidTransport transport(device_path);
  if (const CK_RV rv = transport.Open(); rv != CKR_OK) return rv;
  const DWORD timeout_ms = std::min(limit.timeout_ms, HidTransport::kDefaultTimeoutMs);
  // The device is new, but another process may be opening its caches already.
  transport.GiveUpOn(limit.give_up, timeout_ms);
  return Fill(Transmit(transport, CustomerCodeQuery(), {}, timeout_ms), code);
}

HidCard::HidCard(CardOwner& owner, std::string device_path, bool first_process)
    : CardBase(owner, first_process),
      transport_(std::make_unique<HidTransport>(std::move(device_path))) {}

HidCard::~HidCard() = default;

CK_RV HidCard::Open() { return transport_->Open(); }

CK_RV HidCard::Lock() { return transport_->Lock(); }

void HidCard::Unlock() { transport_->Unlock(); }

// --- Sending commands ---

CardAnswer HidCard::SendApdu(const Apdu& apdu) {
  DesBlock challenge{};
  if (apdu.mode != SmMode::kPlain) {
    const CardAnswer answer = TransmitRaw({kGetChallenge.With(0, 0), {}, challenge.size()}, {});
    if (!answer.Ok() || answer.data.size() != challenge.size()) return {SW_TRANSPORT_FAILED};
    std::ranges::copy(answer.data, challenge.begin());
  }
  return TransmitRaw(apdu, challenge);
}

CardAnswer HidCard::TransmitRaw(const Apdu& apdu, const DesBlock& challenge) {
  return Transmit(*transport_, apdu, challenge, TimeoutFor(apdu.header));
}

CK_RV HidCard::Execute(const Apdu& apdu) { return SendApdu(apdu).Ok() ? CKR_OK : CKR_DEVICE_ERROR; }

CK_RV HidCard::Query(Apdu apdu, MutableByteView out) {
  apdu.le = out.size();
  return Fill(SendApdu(apdu), out);
}

CK_RV HidCard::WriteKeyRecord(KeyRecordKind kind, uint8_t id, ByteView record) {
  return Execute({.header = kWriteKeyRecord.With(static_cast<uint8_t>(kind), id),
                  .data = record,
                  .mode = SmMode::kEncryptAndMac,
                  .key = kSecureMessagingKey});
}

// --- The chip ---

CK_RV HidCard::ReadCustomerCode(CustomerCode& code) { return Query(CustomerCodeQuery(), code); }

void HidCard::GiveUpOn(HANDLE event) { transport_->GiveUpOn(event); }

CK_RV HidCard::ReadChipSerial(ChipSerial& serial) {
  return Query({kReadChipSerial.With(0, 0)}, serial);
}

CK_RV HidCard::GenerateRandom(MutableByteView out) {
  return ForEachChunk(out, kDesBlockSize, [&](size_t /*at*/, MutableByteView chunk) {
    return Query({kGetChallenge.With(0, 0)}, chunk);
  });
}

// --- Files ---

CK_RV HidCard::SelectApplication() {
  const bool found = SendApdu({kSelect.With(kByName, 0), CardApplicationAid}).Ok();
  return found ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV HidCard::SelectFileSize(uint16_t file_id, size_t& size) {
  const CardAnswer answer =
      SendApdu({kSelect.With(kByFileId, 0), BigEndian(file_id), kMaxSelectAnswer});
  const std::optional<size_t> file_size = ParseFileSize(answer.data);
  if (!answer.Ok() || !file_size) return CKR_DEVICE_ERROR;
  size = *file_size;
  return CKR_OK;
}

CK_RV HidCard::ReadBinary(size_t offset, MutableByteView out) {
  return ForEachChunk(out, kBinaryChunkSize, [&](size_t at, MutableByteView chunk) {
    return Query({AtOffset(kReadBinary, offset + at)}, chunk);
  });
}

CK_RV HidCard::UpdateBinary(size_t offset, ByteView data) {
  return ForEachChunk(data, kBinaryChunkSize, [&](size_t at, ByteView chunk) {
    return Execute({AtOffset(kUpdateBinary, offset + at), chunk});
  });
}

// --- PINs ---

CK_RV HidCard::VerifyPin(CK_USER_TYPE user, ByteView pin) {
  if (pin.data() == nullptr) return CKR_ARGUMENTS_BAD;
  return NotePinStatus(user, SendApdu({kVerify.With(0, PinId(user)), DerivePinValue(pin)}).status);
}

CK_RV HidCard::ChangePin(CK_USER_TYPE user, ByteView old_pin, ByteView new_pin) {
  if (old_pin.data() == nullptr || new_pin.data() == nullptr) return CKR_ARGUMENTS_BAD;
  const SecureBytes values =
      ByteWriter().Put(DerivePinValue(old_pin)).Put(DerivePinValue(new_pin)).Finish();
  return NotePinStatus(user, SendApdu({kChangeReferenceData.With(0, PinId(user)), values}).status);
}

CK_RV HidCard::InitUserPin(ByteView pin) {
  if (pin.data() == nullptr) return CKR_ARGUMENTS_BAD;
  uint8_t tries = 0;
  if (const CK_RV rv = ReadPinRetryByte(CKU_USER, tries); rv != CKR_OK) return rv;
  return WriteKeyRecord(KeyRecordKind::kPin, PinId(CKU_USER), BuildPinRecord(MaxTries(tries), pin));
}

CK_RV HidCard::ReadPinRetryByte(CK_USER_TYPE user, uint8_t& tries) {
  return Query({kReadCardData.With(kPinRetryData, PinId(user))}, MutableBytesOf(tries));
}

// --- RSA ---

CK_RV HidCard::GenerateRsaKeyPair(uint8_t index, uint32_t modulus_bits) {
  if (index >= kMaxKeyPairs || modulus_bits > UINT16_MAX) return CKR_ARGUMENTS_BAD;
  const CK_RV rv =
      Execute({kManageSecurityEnvironment.With(kSetForGeneration, kConfidentialityTemplate),
               KeyReference(index, KeyRecordKind::kPublicKey)});
  if (rv != CKR_OK) return rv;
  return Execute({kGenerateKeyPair.With(0, 0), BigEndian(modulus_bits)});
}

CK_RV HidCard::ReadRsaPublicKey(uint8_t index, RsaPublicNumbers& key) {
  if (index >= kMaxKeyPairs) return CKR_ARGUMENTS_BAD;
  const CardAnswer answer = SendApdu(
      {kReadPublicKey.With(static_cast<uint8_t>(KeyRecordKind::kPublicKey), KeyPairFileId(index))});
  std::optional<RsaPublicNumbers> numbers = ParsePublicKey(answer.data);
  if (!answer.Ok() || !numbers) return CKR_DEVICE_ERROR;
  key = std::move(*numbers);
  return CKR_OK;
}

CK_RV HidCard::WriteRsaPublicKey(uint8_t index, ByteView n, ByteView e) {
  return WriteRsaKey(KeyRecordKind::kPublicKey, index, e, n);
}

CK_RV HidCard::WriteRsaPrivateKey(uint8_t index, ByteView e, ByteView d) {
  return WriteRsaKey(KeyRecordKind::kPrivateKey, index, e, d);
}

CK_RV HidCard::WriteRsaKey(KeyRecordKind kind, uint8_t index, ByteView e, ByteView number) {
  const std::optional<SecureBytes> record = BuildRsaKeyRecord(kind, e, number);
  if (index >= kMaxKeyPairs || !record) return CKR_ARGUMENTS_BAD;
  return WriteKeyRecord(kind, KeyPairFileId(index), *record);
}

CK_RV HidCard::RsaPrivateOperation(uint8_t index, ByteView in, MutableByteView out) {
  if (index >= GetKeyPairCount() || out.size() != in.size()) return CKR_ARGUMENTS_BAD;
  ByteWriter environment;
  environment.Put(kRawRsaAlgorithm).Put(KeyReference(index, KeyRecordKind::kPrivateKey));
  const CK_RV rv =
      Execute({kManageSecurityEnvironment.With(kSetForComputation, kConfidentialityTemplate),
               environment.View()});
  if (rv != CKR_OK) return rv;
  return Query({kRawRsa, in}, out);
}

// --- Vendor ciphers ---

CK_RV HidCard::LoadSsf33Key(uint8_t /*key_id*/, ByteView /*key*/) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV HidCard::Ssf33Encrypt(uint8_t /*key_id*/, ByteView /*in*/, MutableByteView /*out*/) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV HidCard::Ssf33Decrypt(uint8_t /*key_id*/, ByteView /*in*/, MutableByteView /*out*/) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV HidCard::LoadScb2Key(uint8_t /*key_id*/, ByteView /*key*/) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV HidCard::Scb2Encrypt(uint8_t /*key_id*/, ByteView /*in*/, MutableByteView /*out*/) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV HidCard::Scb2Decrypt(uint8_t /*key_id*/, ByteView /*in*/, MutableByteView /*out*/) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace qx
