#include "token/objects/rsa_components.h"

#include <openssl/evp.h>

#include <array>
#include <tuple>

#include "token/objects/obj_base.h"

namespace qx {
namespace {

struct Component {
  CK_ATTRIBUTE_TYPE attribute;
  SecureBytes RsaComponents::*field;
  const BIGNUM* (*read)(const RSA*);
};

constexpr std::array<Component, 8> kComponents = {{
    {CKA_MODULUS, &RsaComponents::modulus, RSA_get0_n},
    {CKA_PUBLIC_EXPONENT, &RsaComponents::public_exponent, RSA_get0_e},
    {CKA_PRIVATE_EXPONENT, &RsaComponents::private_exponent, RSA_get0_d},
    {CKA_PRIME_1, &RsaComponents::prime1, RSA_get0_p},
    {CKA_PRIME_2, &RsaComponents::prime2, RSA_get0_q},
    {CKA_EXPONENT_1, &RsaComponents::exponent1, RSA_get0_dmp1},
    {CKA_EXPONENT_2, &RsaComponents::exponent2, RSA_get0_dmq1},
    {CKA_COEFFICIENT, &RsaComponents::coefficient, RSA_get0_iqmp},
}};

RsaComponents ComponentsOf(const RSA& key) {
  RsaComponents numbers;
  for (const Component& component : kComponents) {
    numbers.*component.field = BignumToBytes(component.read(&key));
  }
  return numbers;
}

template <typename... Numbers>
bool AllPresent(const Numbers&... numbers) {
  return (!WithoutLeadingZeros(numbers).empty() && ...);
}

// Hands numbers over to one of libcrypto's RSA_set0_ functions, which then owns them.
template <typename Setter, typename... Numbers>
bool Install(RSA& key, Setter set, const Numbers&... numbers) {
  return std::apply(
      [&](auto... bignums) { return (bignums && ...) && set(&key, bignums.release()...) == 1; },
      std::tuple(BytesToBignum(numbers)...));
}

int SetPublicKey(RSA* key, BIGNUM* n, BIGNUM* e) { return RSA_set0_key(key, n, e, nullptr); }
int SetPrivateExponent(RSA* key, BIGNUM* d) { return RSA_set0_key(key, nullptr, nullptr, d); }

// Testing a prime takes as long as a hostile key likes: hours for a few kilobytes, with the slot
// locked. The limits are those of a 4096-bit key, far beyond any that the card takes.
bool IsSmallEnoughToCheck(const RsaComponents& numbers) {
  constexpr size_t kMaxSize = 512;
  const auto size = [](ByteView number) { return WithoutLeadingZeros(number).size(); };
  return std::max(size(numbers.prime1), size(numbers.prime2)) <= kMaxSize / 2 &&
         std::ranges::all_of(kComponents, [&](const Component& component) {
           return size(numbers.*component.field) <= kMaxSize;
         });
}

bool FormsKeyPair(const RsaComponents& numbers) {
  const RsaPtr key = numbers.ToLibcrypto();
  return key && RSA_check_key(key.get()) == 1;
}

// The inverse of e modulo (p - 1)(q - 1); no bytes when there is none.
SecureBytes ComputePrivateExponent(const RsaComponents& numbers) {
  const OpenSslPtr<BN_CTX, BN_CTX_free> scratch(BN_CTX_secure_new());
  const Bignum e = BytesToBignum(numbers.public_exponent);
  const Bignum p = BytesToBignum(numbers.prime1);
  const Bignum q = BytesToBignum(numbers.prime2);
  const Bignum totient(BN_new());
  if (!scratch || !e || !p || !q || !totient) return {};

  BN_set_flags(totient.get(), BN_FLG_CONSTTIME);
  if (BN_sub_word(p.get(), 1) != 1 || BN_sub_word(q.get(), 1) != 1 ||
      BN_mul(totient.get(), p.get(), q.get(), scratch.get()) != 1) {
    return {};
  }
  const Bignum d(BN_mod_inverse(nullptr, e.get(), totient.get(), scratch.get()));
  return BignumToBytes(d.get());
}

}  // namespace

std::optional<RsaComponents> RsaComponents::From(const EVP_PKEY& key) {
  const RSA* rsa = EVP_PKEY_get0_RSA(&key);
  if (rsa == nullptr) return std::nullopt;
  return ComponentsOf(*rsa);
}

RsaComponents RsaComponents::Of(const Obj_base& key) {
  RsaComponents numbers;
  for (const Component& component : kComponents) {
    const ByteView value = key.Value(component.attribute);
    (numbers.*component.field).assign(value.begin(), value.end());
  }
  return numbers;
}

std::optional<RsaComponents> RsaComponents::Generate(uint32_t bits, ByteView exponent) {
  // The search for primes would not end for an even exponent, nor in any useful time for a length
  // that libcrypto could not work with anyway.
  const Bignum e = BytesToBignum(exponent);
  if (!e || BN_is_odd(e.get()) == 0 || BN_is_one(e.get()) != 0) return std::nullopt;
  if (WithoutLeadingZeros(exponent).size() > sizeof(uint32_t)) return std::nullopt;
  if (bits > OPENSSL_RSA_MAX_MODULUS_BITS) return std::nullopt;

  const RsaPtr key(RSA_new());
  if (!key || RSA_generate_key_ex(key.get(), static_cast<int>(bits), e.get(), nullptr) != 1) {
    return std::nullopt;
  }
  return ComponentsOf(*key);
}

RsaPtr RsaComponents::ToLibcrypto() const {
  if (!AllPresent(modulus, public_exponent)) return nullptr;
  RsaPtr key(RSA_new());
  if (!key || !Install(*key, SetPublicKey, modulus, public_exponent)) return nullptr;

  const bool has_primes = AllPresent(prime1, prime2);
  const bool has_crt = has_primes && AllPresent(exponent1, exponent2, coefficient);
  // When a CRT result is wrong libcrypto falls back on d, without asking whether there is one.
  const bool needs_d = has_crt || AllPresent(private_exponent);
  if (needs_d && !Install(*key, SetPrivateExponent, private_exponent)) return nullptr;
  if (has_primes && !Install(*key, RSA_set0_factors, prime1, prime2)) return nullptr;
  if (has_crt && !Install(*key, RSA_set0_crt_params, exponent1, exponent2, coefficient)) {
    return nullptr;
  }
  return key;
}

bool RsaComponents::CheckOrRepair() {
  if (!IsSmallEnoughToCheck(*this)) return false;
  if (FormsKeyPair(*this)) return true;
  private_exponent = ComputePrivateExponent(*this);
  return FormsKeyPair(*this);
}

void RsaComponents::AddPublicTo(AttributeList& list) const {
  list.Add(CKA_MODULUS, modulus).Add(CKA_PUBLIC_EXPONENT, public_exponent);
}

void RsaComponents::AddAllTo(AttributeList& list) const {
  for (const Component& component : kComponents) {
    list.Add(component.attribute, this->*component.field);
  }
}

}  // namespace qx
