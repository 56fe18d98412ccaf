// What an object needs from the slot that holds it. The slot's mutex is held during every call,
// and the slot outlives its objects.
#pragma once

#include <map>
#include <memory>

#include "platform/cryptoki.h"

namespace qx {

class CardBase;
class ContainerObject;
class Obj_base;
class RsaKeyObject;

// The map is the only lasting owner. Whoever must remember an object from one call to the next
// keeps a weak_ptr: unlike the handle, it never comes to mean another object.
using ObjectMap = std::map<CK_OBJECT_HANDLE, std::shared_ptr<Obj_base>>;

struct KeyFile {
  uint8_t index = 0;
  bool fresh = false;  // False when the file holds this key's public half already.
};

class ObjectHost {
 public:
  // Null while no token is connected.
  [[nodiscard]] virtual CardBase* Card() const = 0;
  [[nodiscard]] virtual bool IsUserLoggedIn() const = 0;
  [[nodiscard]] virtual const ObjectMap& Objects() const = 0;
  [[nodiscard]] virtual std::shared_ptr<ContainerObject> FindContainerOfObject(
      CK_OBJECT_HANDLE member) const = 0;
  // The key file of the pair's other half, or else a free one.
  [[nodiscard]] virtual CK_RV ChooseKeyFile(const RsaKeyObject& key, KeyFile& file) = 0;

 protected:
  ~ObjectHost() = default;
};

}  // namespace qx
