// Chooses the C++ class of an object, for a caller's template and for a stored record alike.
#pragma once

#include "token/objects/obj_base.h"
#include "token/objects/object_host.h"

namespace qx {

// An object with its default attributes, or null if the library has none of that class and kind.
[[nodiscard]] std::shared_ptr<Obj_base> MakeObject(ObjectHost& host, CK_OBJECT_CLASS object_class,
                                                   std::optional<uint32_t> kind);

}  // namespace qx
