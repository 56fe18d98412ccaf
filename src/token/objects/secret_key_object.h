// A secret key of any of the six types. The object holds only attributes; the cipher state belongs
// to the operation that uses the key.
#pragma once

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
  void AllowShortValue();
};

}  // namespace qx
