// Keeps a slot's token objects on the card, and their key containers in step with them.
//
// Every operation that changes the token leaves nothing staged: its changes are on the card when it
// returns, or they have been dropped and the next synchronisation rebuilds the objects from what
// the card really holds. The caller holds the slot's mutex.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "card/card_base.h"
#include "token/objects/container_object.h"
#include "token/store/record_claims.h"

namespace qx {

class Slot;

// An object that has its handle and is in the slot's map, but not yet on the card.
struct NewObject {
  Obj_base* object;
  // Its place in its container, when that is not to follow from its attributes.
  std::optional<KeyUsageCode> place = std::nullopt;
};

class TokenObjectStore {
 public:
  TokenObjectStore(CardBase& card, Slot& slot, ObjectMap& objects)
      : card_(card), slot_(slot), objects_(objects) {}

  // --- Reading (token_object_store.cpp) ---

  // Opens the caches of the directory and the public area.
  [[nodiscard]] CK_RV Load() { return card_.OpenCaches(/*announce=*/false); }
  // Opens the cache of the private area, after a user login.
  [[nodiscard]] CK_RV Reload() { return card_.OpenPrivateCache(); }

  // Brings the object map in line with the records. Fails only when the records cannot be read; one
  // that yields no object is passed over.
  [[nodiscard]] CK_RV Synchronize();
  void MarkDirty(Area area) { LoadedVersion(area).reset(); }
  void MarkPrivateDirty() { MarkDirty(Area::kPrivate); }

  // What the records lay claim to, whether or not they have objects. After Synchronize.
  [[nodiscard]] RecordClaims Claims() const;

  // --- Writing (token_object_store_write.cpp). All but FormatToken come after Synchronize. ---

  [[nodiscard]] CK_RV FormatToken(const FormatParams* params) { return card_.FormatCard(params); }
  // Stores one object or both halves of a key pair, all or nothing. Certificates and RSA keys join
  // the containers that they name, which are made when they do not exist. Stored, the objects hold
  // what their records yield, and no longer the values that were left out.
  [[nodiscard]] CK_RV CreateObjects(std::span<const NewObject> created);
  // Stores an empty container, without telling the other processes.
  [[nodiscard]] CK_RV WriteObject(ContainerObject& container);
  [[nodiscard]] CK_RV UpdateObject(Obj_base& object);
  // A container that loses its last member goes with it.
  [[nodiscard]] CK_RV DestroyObject(const Obj_base& object);
  // Its members go with it, also those whose records yield no object.
  [[nodiscard]] CK_RV DeleteContainer(std::string_view name);

 private:
  // The record that an object had before a creation touched it; empty if it had none.
  struct FormerRecord {
    Area area;
    CK_OBJECT_HANDLE handle;
    SecureBytes bytes;
  };
  using UndoLog = std::vector<FormerRecord>;

  [[nodiscard]] CK_RV ReadRecords();
  void SyncArea(Area area);
  // Gives a stored object what its record yields, as in every other process.
  void LoadAsStored(Obj_base& object);
  std::optional<uint32_t>& LoadedVersion(Area area) {
    return area == Area::kPublic ? public_version_ : private_version_;
  }

  template <typename Steps>
  [[nodiscard]] CK_RV Transact(Steps steps);

  // These only stage their change, for the next flush.
  [[nodiscard]] CK_RV StoreRecord(Obj_base& object);
  [[nodiscard]] CK_RV FreeRecord(const Obj_base& object);
  [[nodiscard]] CK_RV FreeUnloadedRecord(CK_OBJECT_HANDLE handle);

  [[nodiscard]] CK_RV JoinContainers(std::span<const NewObject> created, UndoLog& log);
  void Remember(const Obj_base& object, UndoLog& log) const;
  void Undo(const UndoLog& log);

  CardBase& card_;
  Slot& slot_;
  ObjectMap& objects_;

  // The card's RecordsVersion that each area's objects were built from; none while it is dirty.
  std::optional<uint32_t> public_version_;
  std::optional<uint32_t> private_version_;
  // While this is a failure the objects may be out of date, and so may the places of their records.
  CK_RV read_result_ = CKR_GENERAL_ERROR;
};

}  // namespace qx
