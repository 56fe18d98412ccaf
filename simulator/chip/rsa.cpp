#include "simulator/chip/rsa.h"

#include <openssl/rsa.h>

#include <stdexcept>

#include "platform/openssl.h"

namespace qx::sim {
namespace {

Bytes Padded(const BIGNUM* number, size_t length) {
  Bytes bytes(length);
  BN_bn2binpad(number, bytes.data(), static_cast<int>(length));
  return bytes;
}

}  // namespace

size_t BitLength(ByteView number) {
  return static_cast<size_t>(BN_num_bits(BytesToBignum(number).get()));
}

RsaKey GenerateRsaKey(size_t bits) {
  const OpenSslPtr<RSA, RSA_free> rsa(RSA_new());
  const Bignum exponent = BytesToBignum(kPublicExponent);
  if (RSA_generate_key_ex(rsa.get(), static_cast<int>(bits), exponent.get(), nullptr) != 1) {
    throw std::runtime_error("libcrypto cannot generate an RSA key");
  }
  const auto length = static_cast<size_t>(RSA_size(rsa.get()));
  return {.modulus = Padded(RSA_get0_n(rsa.get()), length),
          .private_exponent = Padded(RSA_get0_d(rsa.get()), length)};
}

std::optional<Bytes> ModularPower(ByteView input, ByteView exponent, ByteView modulus) {
  const Bignum base = BytesToBignum(input);
  const Bignum power = BytesToBignum(exponent);
  const Bignum n = BytesToBignum(modulus);
  const Bignum result(BN_new());
  const OpenSslPtr<BN_CTX, BN_CTX_free> context(BN_CTX_new());
  if (BN_cmp(base.get(), n.get()) >= 0 ||
      BN_mod_exp(result.get(), base.get(), power.get(), n.get(), context.get()) != 1) {
    return std::nullopt;
  }
  return Padded(result.get(), input.size());
}

}  // namespace qx::sim
