// The input is an unwrapped private key, on its way into a key file of the card.
#include <openssl/err.h>

#include "fuzz/fuzzer.h"
#include "pkcs11/pkcs8.h"

namespace qx::fuzz {
namespace {

// The card computes with the modulus and the private exponent alone.
bool SignsWithoutPrimes(const RsaComponents& key) {
  const OpenSslPtr<BN_CTX, BN_CTX_free> scratch(BN_CTX_new());
  const Bignum modulus = BytesToBignum(key.modulus);
  const Bignum number(BN_new());
  BN_set_word(number.get(), 2);
  for (const ByteView exponent : {key.private_exponent, key.public_exponent}) {
    const Bignum base(BN_dup(number.get()));
    BN_mod_exp(number.get(), base.get(), BytesToBignum(exponent).get(), modulus.get(),
               scratch.get());
  }
  return BN_is_word(number.get(), 2) == 1;
}

}  // namespace

void Fuzz(ByteView input) {
  ERR_clear_error();
  const std::optional<RsaComponents> decoded = DecodeRsaPrivateKey(input);
  if (!decoded) return;
  REQUIRE(decoded->modulus.size() + decoded->private_exponent.size() < input.size());

  RsaComponents key = *decoded;
  if (!key.CheckOrRepair()) return;
  REQUIRE(key.modulus == decoded->modulus && key.public_exponent == decoded->public_exponent);
  REQUIRE(SignsWithoutPrimes(key));
}

}  // namespace qx::fuzz
