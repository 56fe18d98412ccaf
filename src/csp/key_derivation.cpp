/*
 * Repeats a hash value into 256 bytes of material and cuts the key from its front. RC2 and RC4
 * take their size from the flags, other types have a fixed one; DES and 3DES keys are altered once
 * more after the cut.
 */
#include "csp/key_derivation.h"

#include <openssl/des.h>

#include "platform/byte_writer.h"
#include "platform/edition_profile.h"

namespace qx {
namespace {

constexpr size_t kSeedSize = 20;
constexpr size_t kMaterialSize = 256;
constexpr DWORD kDefaultBits = 128;
constexpr uint8_t kLast3DesKeyByte = 0x66;

// The hash value, filled up to the size of a seed, as often as it fits; then zeros.
SecureBytes ExpandToMaterial(ByteView hash_value) {
  ByteWriter material;
  // Twelve rounds of 20 bytes make 240, and 16 zeros complete the 256. An MD5 value is followed by
  // four zeros in each round.
  for (size_t i = 0; i < kMaterialSize / kSeedSize; ++i) {
    material.Put(hash_value).Fill(kSeedSize - hash_value.size(), 0);
  }
  return material.Fill(kMaterialSize % kSeedSize, 0).Finish();
}

void EncryptWithPassword(MutableByteView block) {
  DES_cblock password;
  std::ranges::copy(kDesDerivationPassword, password);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&password, &schedule);
  auto* const des_block = reinterpret_cast<DES_cblock*>(block.data());
  DES_ecb_encrypt(des_block, des_block, &schedule, DES_ENCRYPT);
}

CspStatus CutToRequestedSize(DWORD flags, DerivedKey& key) {
  // 40 bits with CRYPT_CREATE_SALT give 5 key bytes and 11 of salt, 16 in all. From 1 to 7 bits
  // round down to 0 bytes and are refused.
  const size_t size = (RequestedBits(flags) != 0 ? RequestedBits(flags) : kDefaultBits) / 8;
  if (size == 0 || size > kMaterialSize) return NTE_BAD_FLAGS;
  if ((flags & CRYPT_CREATE_SALT) != 0) {
    if (!CanBeSalted(size)) return NTE_BAD_FLAGS;
    key.salt_size = kSaltedKeySize - size;
  }
  key.value.resize(size + key.salt_size);
  return kCspOk;
}

}  // namespace

CspStatus DeriveKeyValue(ALG_ID algorithm, CspHash& hash, DWORD flags, DerivedKey& key) {
  // Checked before the value is read, so a 36-byte handshake hash is refused untouched and the
  // padding size cannot wrap below zero.
  if (hash.ValueLength() > kSeedSize) return ERROR_MORE_DATA;
  ByteView hash_value;
  if (const CspStatus status = hash.GetValue(hash_value); status != kCspOk) return status;
  const KeyType* const type = FindKeyType(&KeyType::algorithm, algorithm);
  if (type == nullptr || algorithm == kAlgorithmAes) return NTE_BAD_ALGID;

  key = {.type = type, .value = ExpandToMaterial(hash_value)};
  if (type->variable_size) return CutToRequestedSize(flags, key);
  key.value.resize(algorithm == CALG_3DES ? kDerived3DesKeySize : type->key_size);
  // With SHA-1, this replaces what would be the first byte of the second round.
  if (algorithm == CALG_3DES) key.value.back() = kLast3DesKeyByte;
  if (algorithm == CALG_DES) EncryptWithPassword(key.value);
  return kCspOk;
}

}  // namespace qx
