// The container name that a key or a certificate carries.
#pragma once

#include <string>

#include "token/objects/obj_base.h"

namespace qx {

// A lone NUL does not count as a name.
[[nodiscard]] bool HasContainerName(const Obj_base& object);

// Made from the modulus alone, so that a key pair and its certificate meet in one container
// whichever of them comes first.
[[nodiscard]] std::string DefaultContainerName(ByteView modulus);

}  // namespace qx
