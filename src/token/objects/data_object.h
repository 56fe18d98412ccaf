// Bytes that an application keeps on the token.
#pragma once

#include "token/objects/obj_base.h"

namespace qx {

class DataObject final : public Obj_base {
 public:
  DataObject() : Obj_base("Data Object") { AddDefaults(kDataDefaults); }
};

}  // namespace qx
