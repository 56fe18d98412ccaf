// Builds a slot's token objects from the records of one area. The caller holds the slot's mutex.
#pragma once

#include "card/card_types.h"
#include "token/objects/object_host.h"
#include "token/objects/object_record.h"

namespace qx {

// Afterwards `objects` holds, for that area, exactly the objects that its records yield. One that
// is still the same object keeps its identity, so operations that use it go on.
//
// False when the card failed to give a key's public half, which is worth another try.
[[nodiscard]] bool SyncObjects(ObjectHost& host, Area area, const Records& records,
                               ObjectMap& objects);

// Builds the object that a record yields, as every process does; CKR_DEVICE_ERROR when the card
// failed to give a key's public half.
[[nodiscard]] CK_RV LoadObject(ObjectHost& host, Area area, RecordOffset offset,
                               const ObjectRecord& record, std::shared_ptr<Obj_base>& object);

}  // namespace qx
