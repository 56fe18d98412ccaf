// The input is a key blob for CryptImportKey. One that is accepted can be written out again.
#include "csp/key_blob.h"
#include "fuzz/fuzzer.h"
#include "platform/byte_writer.h"

namespace qx::fuzz {
namespace {

void CheckSimpleBlob(ByteView input, const KeyBlob& blob) {
  // Bytes 8 to 11 name the wrapping algorithm, which is not kept.
  const SecureBytes built = BuildSimpleBlob(blob.algorithm, blob.wrapped_key);
  REQUIRE(SameBytes(ByteView(built).first(8), input.first(8)));
  REQUIRE(SameBytes(ByteView(built).subspan(12), input.subspan(12)));
}

void CheckRsaBlob(ByteView input, const RsaComponents& key) {
  constexpr size_t kFirstNumber = 16;
  ByteWriter numbers;
  for (const ByteView number :
       {key.public_exponent, key.modulus, key.prime1, key.prime2, key.exponent1, key.exponent2,
        key.coefficient, key.private_exponent}) {
    numbers.Put(Reversed(number));
  }
  REQUIRE(!key.modulus.empty());
  REQUIRE(AsText(input.subspan(kFirstNumber)).starts_with(AsText(numbers.View())));

  KeyBlob again;
  const SecureBytes built = BuildPublicKeyBlob(key.modulus, key.public_exponent).value();
  REQUIRE(ParseKeyBlob(built, again) == BlobError::kNone && again.type == BlobType::kPublicKey);
  REQUIRE(again.rsa.modulus == key.modulus && again.rsa.public_exponent == key.public_exponent);
}

}  // namespace

void Fuzz(ByteView input) {
  KeyBlob blob;
  if (ParseKeyBlob(input, blob) != BlobError::kNone) return;
  if (blob.type == BlobType::kSimple) return CheckSimpleBlob(input, blob);
  CheckRsaBlob(input, blob.rsa);
}

}  // namespace qx::fuzz
