// What both halves of a key pair share, and the public half.
#include "token/objects/rsa_key_object.h"

#include <openssl/err.h>

#include "card/card_base.h"
#include "token/objects/container_name.h"

namespace qx {
namespace {

CK_RV CompareSigned(ByteView recovered, ByteView data) {
  // Differing lengths get a code of their own, before any byte is compared.
  if (recovered.size() != data.size()) return CKR_DATA_LEN_RANGE;
  return SameBytes(recovered, data) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace

RsaKeyObject::RsaKeyObject(std::string_view class_name, ObjectHost& host)
    : Obj_base(class_name), host_(host) {
  AddDefaults(kKeyDefaults);
  AddDefaults(kRsaKeyDefaults);
}

CK_RV RsaKeyObject::ApplyTemplate(Template entries) {
  // This goes first because it sets the flag behind IsToken and stores the numbers that the later
  // steps read.
  if (const CK_RV rv = SetAttributes(entries); rv != CKR_OK) return rv;
  if (IsToken()) {
    if (const CK_RV rv = WriteToToken(); rv != CKR_OK) return rv;
  }
  return EnsureContainerName();
}

CK_RV RsaKeyObject::UpdateFromRecord(Area area, const ObjectRecord& record) {
  // The base class must run first: it loads the key file index and sets the handle, and both are
  // needed below. The modulus and exponent are not in the record, so they are read from the card.
  if (const CK_RV rv = Obj_base::UpdateFromRecord(area, record); rv != CKR_OK) return rv;
  if (Card() == nullptr) return CKR_DEVICE_REMOVED;
  if (KeyFileIndex() == kNoKeyFile) return CKR_TEMPLATE_INCOMPLETE;

  RsaPublicNumbers numbers;
  if (const CK_RV rv = Card()->ReadRsaPublicKey(KeyFileIndex(), numbers); rv != CKR_OK) return rv;
  Store(CKA_MODULUS, numbers.modulus);
  Store(CKA_PUBLIC_EXPONENT, numbers.exponent);
  // A key that no container lists keeps the name it had.
  if (const auto container = host_.FindContainerOfObject(Handle())) {
    Store(CKA_VENDOR_CONTAINER_NAME, container->Value(CKA_VENDOR_CONTAINER_NAME));
  }
  return CKR_OK;
}

bool RsaKeyObject::AllowsChange(CK_ATTRIBUTE_TYPE type, ByteView value) const {
  // The key file would not follow. Worse, the next key with the claimed modulus would be taken for
  // this one's other half, and be written over it.
  if (IsToken() && (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT)) {
    return SameBytes(value, Value(type));
  }
  return Obj_base::AllowsChange(type, value);
}

bool RsaKeyObject::IsLeftOutOfRecord(CK_ATTRIBUTE_TYPE type) const {
  // In PKCS#11's numbering this range also takes in CKA_MODULUS_BITS, which the public half works
  // out again on loading, as it sets CKA_TRUSTED again.
  return (type >= CKA_MODULUS && type <= CKA_COEFFICIENT) || type == CKA_VENDOR_CONTAINER_NAME ||
         type == CKA_TRUSTED;
}

CK_RV RsaKeyObject::EnsureContainerName() {
  if (HasContainerName(*this)) return CKR_OK;
  // The default name is derived from the modulus, so without one there is nothing to build it
  // from. A name given in the template is kept and needs no modulus.
  if (Value(CKA_MODULUS).empty()) return CKR_TEMPLATE_INCOMPLETE;
  Store(CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul(DefaultContainerName(Value(CKA_MODULUS))));
  return CKR_OK;
}

std::optional<KeyUsageCode> RsaKeyObject::UsageByFlag(CK_ATTRIBUTE_TYPE flag, KeyUsageCode if_set,
                                                      KeyUsageCode if_clear) const {
  // A flag that is not exactly one byte long gives no usage at all, whereas IsTrue alone would
  // read an empty one as clear.
  if (Value(flag).size() != sizeof(CK_BBOOL)) return std::nullopt;
  return IsTrue(flag) ? if_set : if_clear;
}

// --- The key file ---

uint8_t RsaKeyObject::KeyFileIndex() const {
  const ByteView index = Value(CKA_VENDOR_KEY_FILE_INDEX);
  return index.empty() ? kNoKeyFile : index.front();
}

void RsaKeyObject::SetKeyFileIndex(uint8_t index) {
  Store(CKA_VENDOR_KEY_FILE_INDEX, BytesOf(index));
}

CK_RV RsaKeyObject::TakeKeyFile(KeyFile& file) {
  if (Card() == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (const CK_RV rv = host_.ChooseKeyFile(*this, file); rv != CKR_OK) return rv;
  // The index is stored for WritePublicHalf, which reads it back from the attribute. If no file
  // could be chosen, the old index stays.
  SetKeyFileIndex(file.index);
  return CKR_OK;
}

CK_RV RsaKeyObject::WritePublicHalf() {
  // Needs a connected card and a chosen key file; TakeKeyFile sees to both and has to succeed
  // first.
  return Card()->WriteRsaPublicKey(KeyFileIndex(), Value(CKA_MODULUS), Value(CKA_PUBLIC_EXPONENT));
}

// --- Operations on the host ---

size_t RsaKeyObject::GetModulusLength() const {
  // A 2048-bit modulus stored with a zero byte in front has 257 bytes but counts as 256, the block
  // size libcrypto works with.
  return WithoutLeadingZeros(Value(CKA_MODULUS)).size();
}

bool RsaKeyObject::HasPublicNumbers() const {
  return !Value(CKA_MODULUS).empty() && !Value(CKA_PUBLIC_EXPONENT).empty();
}

RsaResult RsaKeyObject::RunOnHost(LibcryptoOperation operation, ByteView in, int padding) const {
  // libcrypto writes up to a whole modulus length, so the buffer has that size from the start.
  // Longer input is refused before its size is narrowed to int.
  SecureBytes out(GetModulusLength());
  if (in.size() > out.size()) return std::nullopt;
  // The key is built on first use and kept for later calls, so it must be dropped whenever one of
  // the numbers changes.
  if (!libcrypto_key_) libcrypto_key_ = RsaComponents::Of(*this).ToLibcrypto();
  if (!libcrypto_key_) return std::nullopt;

  const int length =
      operation(static_cast<int>(in.size()), in.data(), out.data(), libcrypto_key_.get(), padding);
  if (length < 0) {
    ERR_clear_error();  // Or libcrypto keeps its reasons for as long as the caller's thread lives.
    return std::nullopt;
  }
  // Removing the padding shortens the result: a 256-byte signature over a SHA-256 DigestInfo
  // leaves 19 + 32 = 51 bytes.
  out.resize(static_cast<size_t>(length));
  return out;
}

RsaResult RsaKeyObject::EncryptPkcs1(ByteView message) const {
  return RunOnHost(RSA_public_encrypt, message, RSA_PKCS1_PADDING);
}

RsaResult RsaKeyObject::EncryptRaw(ByteView block) const {
  // Without padding libcrypto accepts only a block exactly as long as the modulus, such as 256
  // bytes for a 2048-bit key.
  return RunOnHost(RSA_public_encrypt, block, RSA_NO_PADDING);
}

RsaResult RsaKeyObject::VerifyRecoverPkcs1(ByteView signature) const {
  return RunOnHost(RSA_public_decrypt, signature, RSA_PKCS1_PADDING);
}

RsaResult RsaKeyObject::VerifyRecoverRaw(ByteView signature) const {
  const RsaResult block = RunOnHost(RSA_public_decrypt, signature, RSA_NO_PADDING);
  if (!block) return std::nullopt;
  // The block comes back at full modulus length, so the zeros in front only fill it up.
  const ByteView number = WithoutLeadingZeros(*block);
  return SecureBytes(number.begin(), number.end());
}

CK_RV RsaKeyObject::VerifyPkcs1(ByteView signature, ByteView data) const {
  const RsaResult recovered = VerifyRecoverPkcs1(signature);
  return recovered ? CompareSigned(*recovered, data) : CKR_GENERAL_ERROR;
}

CK_RV RsaKeyObject::VerifyRaw(ByteView signature, ByteView data) const {
  const RsaResult recovered = VerifyRecoverRaw(signature);
  // Both sides lose their leading zeros before the comparison, so data of 00 01 FF matches a
  // recovered 01 FF.
  return recovered ? CompareSigned(*recovered, WithoutLeadingZeros(data)) : CKR_SIGNATURE_INVALID;
}

// --- The public half ---

RsaPublicKeyObject::RsaPublicKeyObject(ObjectHost& host)
    : RsaKeyObject("RSA Public Key Object", host) {
  AddDefaults(kRsaPublicKeyDefaults);
}

// A length that the caller gave stays, even where it is not the modulus's.
CK_RV RsaPublicKeyObject::ApplyTemplate(Template entries) {
  if (const CK_RV rv = RsaKeyObject::ApplyTemplate(entries); rv != CKR_OK) return rv;
  // This has to wait for the base class, which stores the modulus that the length is taken from.
  if (Value(CKA_MODULUS_BITS).empty()) StoreModulusBits();
  return CKR_OK;
}

CK_RV RsaPublicKeyObject::UpdateFromRecord(Area area, const ObjectRecord& record) {
  if (const CK_RV rv = RsaKeyObject::UpdateFromRecord(area, record); rv != CKR_OK) return rv;
  StoreModulusBits();
  // The record leaves this attribute out, so it is set on each load.
  Store(CKA_TRUSTED, BytesOf(true));
  return CKR_OK;
}

void RsaPublicKeyObject::StoreModulusBits() {
  // Counts whole bytes of the stored value: 256 bytes give 2048.
  Store(CKA_MODULUS_BITS, BytesOf(static_cast<uint32_t>(8 * Value(CKA_MODULUS).size())));
}

std::optional<KeyUsageCode> RsaPublicKeyObject::GetKeyUsageCode() const {
  // A key that may encrypt counts as an exchange key, and one that may not as a signature key.
  return UsageByFlag(CKA_ENCRYPT, KeyUsageCode::kExchangePublicKey,
                     KeyUsageCode::kSignaturePublicKey);
}

CK_RV RsaPublicKeyObject::WriteToToken() {
  // Both numbers are checked before a key file is taken, so an incomplete key neither claims a
  // file nor reaches the card.
  if (Value(CKA_MODULUS).empty() || Value(CKA_PUBLIC_EXPONENT).empty()) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  KeyFile file;
  if (const CK_RV rv = TakeKeyFile(file); rv != CKR_OK) return rv;
  return WritePublicHalf();
}

}  // namespace qx
