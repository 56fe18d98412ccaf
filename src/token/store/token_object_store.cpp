#include "token/store/token_object_store.h"

#include "token/slot.h"
#include "token/store/object_sync.h"

namespace qx {

CK_RV TokenObjectStore::Synchronize() {
  read_result_ = ReadRecords();
  // The public objects are worth having even when only the private area could not be read.
  if (card_.IsCacheUsable(CardFileIndex::kPublicArea) && card_.IsRecognized()) {
    SyncArea(Area::kPublic);
  }
  if (read_result_ == CKR_OK && slot_.IsUserLoggedIn()) SyncArea(Area::kPrivate);
  return read_result_;
}

RecordClaims TokenObjectStore::Claims() const {
  RecordClaims claims;
  claims.Add(Area::kPublic, card_.RecordMap(Area::kPublic));
  if (slot_.IsUserLoggedIn()) claims.Add(Area::kPrivate, card_.RecordMap(Area::kPrivate));
  return claims;
}

// Brings the card's record maps up to date: the private one only while the user is logged in.
CK_RV TokenObjectStore::ReadRecords() {
  if (!card_.IsCacheUsable(CardFileIndex::kDirectory) ||
      !card_.IsCacheUsable(CardFileIndex::kPublicArea)) {
    if (const CK_RV rv = card_.OpenCaches(/*announce=*/true); rv != CKR_OK) return rv;
  }
  card_.ResyncCache(CardFileIndex::kDirectory);
  if (!card_.IsRecognized()) return CKR_TOKEN_NOT_RECOGNIZED;
  card_.ResyncCache(CardFileIndex::kPublicArea);

  if (!slot_.IsUserLoggedIn()) return CKR_OK;
  if (!card_.IsCacheUsable(CardFileIndex::kPrivateArea)) {
    if (const CK_RV rv = card_.OpenPrivateCache(); rv != CKR_OK) return rv;
  }
  card_.ResyncCache(CardFileIndex::kPrivateArea);
  return CKR_OK;
}

void TokenObjectStore::LoadAsStored(Obj_base& object) {
  const Area area = object.StorageArea();
  const Records& records = card_.RecordMap(area);
  const auto record = records.find(object.StorageRef().value_or(0));
  std::shared_ptr<Obj_base> stored;
  if (record != records.end() &&
      LoadObject(slot_, area, record->first, ParseObjectRecord(record->second), stored) == CKR_OK &&
      object.RefreshFrom(*stored)) {
    return;
  }
  // Then the area is read again: its next synchronisation replaces the object.
  MarkDirty(area);
}

void TokenObjectStore::SyncArea(Area area) {
  const uint32_t version = card_.RecordsVersion(area);
  if (LoadedVersion(area) == version) return;

  // Private keys take their container names from the public area.
  if (area == Area::kPublic) MarkPrivateDirty();
  if (SyncObjects(slot_, area, card_.RecordMap(area), objects_)) LoadedVersion(area) = version;
}

}  // namespace qx
