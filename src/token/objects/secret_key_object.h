// A secret key of any of the six types. The object holds only attributes; the cipher state belongs
// to the operation that uses the key.
#pragma once

#include "token/objects/cipher.h"
#include "token/objects/obj_base.h"
#include "token/objects/object_host.h"

namespace qx {

struct SecretKeyKind;

class SecretKeyObject final : public Obj_base {
 public:
  // Null for a key type that the library does not have.
  [[nodiscard]] static std::shared_ptr<SecretKeyObject> Make(ObjectHost& host, CK_KEY_TYPE type);

  SecretKeyObject(ObjectHost& host, const SecretKeyKind& kind);

  // A value that is too short for its cipher is refused, unless this was called: the cipher is then
  // keyed with the value and zeros. The provider derives 3DES keys of 21 bytes.
  void AllowShortValue() { short_value_allowed_ = true; }

  // The type that the key was made as, whatever a template has claimed since.
  [[nodiscard]] CK_KEY_TYPE KeyType() const;
  // A cipher keyed with the present value; null when that is too short.
  [[nodiscard]] std::unique_ptr<Cipher> LoadKey(CipherDirection direction,
                                                uint32_t rc2_effective_bits = 0) const;

 private:
  [[nodiscard]] bool IsSecret(CK_ATTRIBUTE_TYPE type) const override { return type == CKA_VALUE; }
  [[nodiscard]] ByteView Identity() const override { return Value(CKA_VALUE); }

  const ObjectHost& host_;
  const SecretKeyKind& kind_;
  bool short_value_allowed_ = false;
};

}  // namespace qx
