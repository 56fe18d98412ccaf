/*
 * Makes secret key objects from a table that gives each key type its name, key length and cipher
 * factory. Make finds the row, the object keeps a reference to it, and LoadKey follows it to fit
 * the value to the cipher and build a new one at each call.
 */
#include "token/objects/secret_key_object.h"

namespace qx {

struct SecretKeyKind {
  CK_KEY_TYPE type;
  std::string_view class_name;
  size_t key_length;  // How much of the value the cipher reads.
  std::unique_ptr<Cipher> (*make_cipher)(const CipherKeying&);
};

namespace {

constexpr size_t kWholeValue = 0;

constexpr std::array<SecretKeyKind, 6> kKinds = {{
    {CKK_DES, "DES Object", 8, MakeDesCipher},
    {CKK_DES3, "3DES Object", 24, MakeTripleDesCipher},
    {CKK_RC2, "RC2 Object", kWholeValue, MakeRc2Cipher},
    {CKK_RC4, "RC4 Object", kWholeValue, MakeRc4Cipher},
    {CKK_VENDOR_SSF33, "Obj_base", 16, MakeSsf33Cipher},
    {CKK_VENDOR_SCB2, "Obj_base", 32, MakeScb2Cipher},
}};

}  // namespace

std::shared_ptr<SecretKeyObject> SecretKeyObject::Make(ObjectHost& host, CK_KEY_TYPE type) {
  const auto* const kind = std::ranges::find(kKinds, type, &SecretKeyKind::type);
  return kind == kKinds.end() ? nullptr : std::make_shared<SecretKeyObject>(host, *kind);
}

SecretKeyObject::SecretKeyObject(ObjectHost& host, const SecretKeyKind& kind)
    : Obj_base(kind.class_name), host_(host), kind_(kind) {
  AddDefaults(kKeyDefaults);
  AddDefaults(kSecretKeyDefaults);
  Store(CKA_KEY_TYPE, BytesOf(static_cast<uint32_t>(kind.type)));
}

CK_KEY_TYPE SecretKeyObject::KeyType() const { return kind_.type; }

std::unique_ptr<Cipher> SecretKeyObject::LoadKey(CipherDirection direction,
                                                 uint32_t rc2_effective_bits) const {
  const ByteView value = Value(CKA_VALUE);
  // An empty value is refused even where short ones are allowed. For RC2 and RC4 the length in the
  // table is 0, so no other value is too short.
  if (value.empty() || (value.size() < kind_.key_length && !short_value_allowed_)) return nullptr;

  SecureBytes key(value.begin(), value.end());
  // Cuts as well as pads: for 3DES, 21 bytes gain three zeros and 32 bytes lose the last eight.
  if (kind_.key_length != kWholeValue) key.resize(kind_.key_length);
  return kind_.make_cipher({host_, key, direction, rc2_effective_bits});
}

}  // namespace qx
