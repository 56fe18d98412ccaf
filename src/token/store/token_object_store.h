// Keeps a slot's token objects on the card. The caller holds the slot's mutex.
#pragma once

#include "card/card_base.h"
#include "token/objects/object_host.h"

namespace qx {

class Slot;

class TokenObjectStore {
 public:
  TokenObjectStore(CardBase& card, Slot& slot, ObjectMap& objects);

  // Opens the caches of the directory and the public area.
  [[nodiscard]] CK_RV Load();
  // Opens the cache of the private area, after a user login.
  [[nodiscard]] CK_RV Reload();
  [[nodiscard]] CK_RV FormatToken(const FormatParams* params);
  // Brings the object map in line with the records.
  [[nodiscard]] CK_RV Synchronize();
  void MarkPrivateDirty();
};

}  // namespace qx
