/*
 * Signs and decrypts with an RSA private key, and moves such a key onto the card. PKCS#1 padding
 * is added and checked on the host; signing and decryption then meet in PrivateOperation, which
 * takes one block exactly as long as the modulus. There a session key is worked by libcrypto, and
 * a token key by the card under its key file index.
 */
#include "card/card_base.h"
#include "platform/byte_writer.h"
#include "token/objects/rsa_key_object.h"

namespace qx {
namespace {

// IsSecret and the wipe in WriteToToken both go by this list. A number missing here would stay in
// the object after the write and escape the refusal in AllowsChange.
constexpr std::array<CK_ATTRIBUTE_TYPE, 6> kPrivateNumbers = {
    CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
    CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

// `number` is no longer than `length`.
SecureBytes WithLeadingZeros(ByteView number, size_t length) {
  // A longer number would make the unsigned subtraction wrap. An exponent of 126 bytes under a
  // modulus of 128 gets two zero bytes in front.
  return ByteWriter().Fill(length - number.size(), 0).Put(number).Finish();
}

}  // namespace

RsaPrivateKeyObject::RsaPrivateKeyObject(ObjectHost& host)
    : RsaKeyObject("RSA Private Key Object", host) {
  AddDefaults(kRsaPrivateKeyDefaults);
}

bool RsaPrivateKeyObject::IsSecret(CK_ATTRIBUTE_TYPE type) const {
  return std::ranges::find(kPrivateNumbers, type) != kPrivateNumbers.end();
}

bool RsaPrivateKeyObject::AllowsChange(CK_ATTRIBUTE_TYPE type, ByteView value) const {
  // Whoever may replace some of a key's numbers, and then sign, can work out the others.
  if (IsToken() || IsProtectedKey()) {
    if (IsSecret(type)) return false;
    // Setting the present value again is allowed, without asking the base class.
    if (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT) return SameBytes(value, Value(type));
  }
  return RsaKeyObject::AllowsChange(type, value);
}

std::optional<KeyUsageCode> RsaPrivateKeyObject::GetKeyUsageCode() const {
  return UsageByFlag(CKA_DECRYPT, KeyUsageCode::kExchangePrivateKey,
                     KeyUsageCode::kSignaturePrivateKey);
}

CK_RV RsaPrivateKeyObject::WriteToToken() {
  // The numbers are gathered before the loop empties the attributes, and the loop runs before the
  // first return, so a failed write leaves them empty too.
  RsaComponents numbers = RsaComponents::Of(*this);
  for (const CK_ATTRIBUTE_TYPE type : kPrivateNumbers) Store(type, {});
  if (!numbers.CheckOrRepair() || numbers.private_exponent.size() > numbers.modulus.size()) {
    return CKR_TEMPLATE_INCONSISTENT;
  }

  KeyFile file;
  if (const CK_RV rv = TakeKeyFile(file); rv != CKR_OK) return rv;
  // The modulus is read back from the public half, where a fresh file still has some earlier key's.
  if (file.fresh) {
    if (const CK_RV rv = WritePublicHalf(); rv != CKR_OK) return rv;
  }
  // TakeKeyFile has succeeded, so there is a card.
  return Card()->WriteRsaPrivateKey(
      file.index, numbers.public_exponent,
      WithLeadingZeros(numbers.private_exponent, numbers.modulus.size()));
}

RsaResult RsaPrivateKeyObject::PrivateOperation(ByteView block) const {
  if (block.size() != GetModulusLength()) return std::nullopt;
  // Without padding this is the bare private operation, which serves signing as well as
  // decryption.
  if (!IsToken()) return RunOnHost(RSA_private_decrypt, block, RSA_NO_PADDING);

  SecureBytes out(block.size());
  if (Card() == nullptr || Card()->RsaPrivateOperation(KeyFileIndex(), block, out) != CKR_OK) {
    return std::nullopt;
  }
  // The card's answers carry no checksum, and undoing the operation costs next to nothing.
  const RsaResult undone = EncryptRaw(out);
  // EncryptRaw applies the public exponent, which must give the input block again, whether the
  // answer is a signature or a decrypted block.
  if (!undone || CRYPTO_memcmp(undone->data(), block.data(), block.size()) != 0)
    return std::nullopt;
  return out;
}

RsaResult RsaPrivateKeyObject::SignPkcs1(ByteView data) const {
  SecureBytes block(GetModulusLength());
  // Sizes are compared before the casts, so one too large for an int never reaches libcrypto.
  // Padding takes at least 11 bytes: a modulus of 128 bytes leaves room for 117 of data.
  if (data.size() > block.size() ||
      RSA_padding_add_PKCS1_type_1(block.data(), static_cast<int>(block.size()), data.data(),
                                   static_cast<int>(data.size())) != 1) {
    return std::nullopt;
  }
  return PrivateOperation(block);
}

RsaResult RsaPrivateKeyObject::SignRaw(ByteView data) const {
  const size_t length = GetModulusLength();
  if (data.size() > length) return std::nullopt;
  return PrivateOperation(WithLeadingZeros(data, length));
}

RsaResult RsaPrivateKeyObject::DecryptPkcs1(ByteView block) const {
  const RsaResult padded = PrivateOperation(block);
  if (!padded) return std::nullopt;

  SecureBytes message(padded->size());
  const int size = static_cast<int>(padded->size());
  const int length =
      RSA_padding_check_PKCS1_type_2(message.data(), size, padded->data(), size, size);
  // Only a negative length is a failure; 0 is an empty message.
  if (length < 0) return std::nullopt;
  message.resize(static_cast<size_t>(length));
  return message;
}

RsaResult RsaPrivateKeyObject::DecryptRaw(ByteView block) const { return PrivateOperation(block); }

}  // namespace qx
