/*
 * Turns key blobs into big-endian components and back. ParseKeyBlob checks the eight-byte header
 * they share and hands the same reader to the parser for the body, which must go on from where the
 * header ends. Both builders begin with StartBlob, which writes that header.
 */
#include "csp/key_blob.h"

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

namespace qx {
namespace {

constexpr uint8_t kBlobVersion = 2;
// ALG_ID values, written out because no Windows header is included here.
constexpr uint32_t kRsaKeyExchange = 0xA400;
constexpr uint32_t kRsaSignature = 0x2400;
constexpr std::string_view kPublicMagic = "RSA1";
constexpr std::string_view kPrivateMagic = "RSA2";
constexpr size_t kExponentSize = 4;

// The blob has no length for the wrapped key: all that is left belongs to it, and a stray byte at
// the end would become its first.
BlobError ParseSimpleBody(ByteReader& reader, KeyBlob& blob) {
  reader.Skip(sizeof(uint32_t));  // The algorithm of the wrapping key.
  blob.wrapped_key = Reversed(reader.TakeRest());
  return reader.Ok() ? BlobError::kNone : BlobError::kBadData;
}

BlobError ParseRsaBody(ByteReader& reader, KeyBlob& blob) {
  const bool is_private = blob.type == BlobType::kPrivateKey;
  RsaComponents& rsa = blob.rsa;
  const std::string_view magic = AsText(reader.Take(kPublicMagic.size()));
  const size_t size = reader.U32Le() / 8;
  rsa.public_exponent = Reversed(reader.Take(kExponentSize));
  if (!reader.Ok()) return BlobError::kBadData;
  if (blob.algorithm != kRsaKeyExchange && blob.algorithm != kRsaSignature) {
    return BlobError::kBadAlgorithm;
  }
  if (magic != (is_private ? kPrivateMagic : kPublicMagic) || size == 0) return BlobError::kBadData;

  // With 1024 bits, size is 128: the modulus, five halves of 64 and a private exponent of 128
  // follow. A size beyond the data is caught by the check at the end.
  rsa.modulus = Reversed(reader.Take(size));
  if (is_private) {
    for (SecureBytes* half :
         {&rsa.prime1, &rsa.prime2, &rsa.exponent1, &rsa.exponent2, &rsa.coefficient}) {
      *half = Reversed(reader.Take(size / 2));
    }
    rsa.private_exponent = Reversed(reader.Take(size));
  }
  return reader.Ok() ? BlobError::kNone : BlobError::kBadData;
}

ByteWriter StartBlob(BlobType type, uint32_t algorithm) {
  ByteWriter blob;
  blob.U8(static_cast<uint8_t>(type)).U8(kBlobVersion).U16Le(0).U32Le(algorithm);
  return blob;
}

}  // namespace

BlobError ParseKeyBlob(ByteView bytes, KeyBlob& blob) {
  ByteReader reader(bytes);
  // A byte without an enumerator is kept as it is and ends in kBadType below.
  blob.type = BlobType{reader.U8()};
  const uint8_t version = reader.U8();
  const uint16_t reserved = reader.U16Le();
  blob.algorithm = reader.U32Le();
  if (!reader.Ok()) return BlobError::kNoHeader;
  if (version != kBlobVersion || reserved != 0) return BlobError::kBadVersion;

  switch (blob.type) {
    case BlobType::kSimple:
      return ParseSimpleBody(reader, blob);
    case BlobType::kPublicKey:
    case BlobType::kPrivateKey:
      return ParseRsaBody(reader, blob);
  }
  return BlobError::kBadType;
}

SecureBytes BuildSimpleBlob(uint32_t algorithm, ByteView wrapped_key) {
  return StartBlob(BlobType::kSimple, algorithm)
      .U32Le(kRsaKeyExchange)
      .Put(Reversed(wrapped_key))
      .Finish();
}

std::optional<SecureBytes> BuildPublicKeyBlob(ByteView modulus, ByteView exponent) {
  // Zeros in front do not count against the four bytes: 00 00 01 00 01 becomes 01 00 01 and is
  // written as 01 00 01 00.
  exponent = WithoutLeadingZeros(exponent);
  if (exponent.size() > kExponentSize) return std::nullopt;
  // A signature key goes out as an exchange key too.
  return StartBlob(BlobType::kPublicKey, kRsaKeyExchange)
      .Put(AsBytes(kPublicMagic))
      .U32Le(static_cast<uint32_t>(modulus.size() * 8))
      .Put(Reversed(exponent))
      .Fill(kExponentSize - exponent.size(), 0)
      .Put(Reversed(modulus))
      .Finish();
}

}  // namespace qx
