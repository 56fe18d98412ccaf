#include <set>

#include "platform/scope_exit.h"
#include "token/objects/certificate_object.h"
#include "token/objects/rsa_key_object.h"
#include "token/slot.h"
#include "token/slot_event_notice.h"
#include "token/store/token_object_store.h"

namespace qx {
namespace {

// Nothing for an object that joins no container.
std::optional<KeyUsageCode> PlaceInContainer(const NewObject& created) {
  if (created.place) return created.place;
  if (const auto* certificate = dynamic_cast<const CertificateObject*>(created.object)) {
    return certificate->FindContainerIndex().value_or(KeyUsageCode::kExchangeCertificate);
  }
  if (const auto* key = dynamic_cast<const RsaKeyObject*>(created.object)) {
    return key->GetKeyUsageCode().value_or(key->Number(CKA_CLASS) == CKO_PRIVATE_KEY
                                               ? KeyUsageCode::kExchangePrivateKey
                                               : KeyUsageCode::kExchangePublicKey);
  }
  return std::nullopt;
}

std::optional<RecordOffset> LocateRecord(const Records& records, CK_OBJECT_HANDLE handle) {
  for (const auto& [offset, bytes] : records) {
    if (ParseObjectRecord(bytes).handle == handle) return offset;
  }
  return std::nullopt;
}

// The container and its members, but for those that another container names as well: token handles
// are reused, so one of the two may be wrong about whose key that is.
std::set<CK_OBJECT_HANDLE> HandlesThatGoWith(const ContainerObject& container,
                                             const ObjectMap& objects) {
  const ContainerMembers members = container.Members();
  std::set<CK_OBJECT_HANDLE> handles(members.begin(), members.end());
  handles.erase(CK_INVALID_HANDLE);
  for (const auto& [handle, object] : objects) {
    const auto* other = dynamic_cast<const ContainerObject*>(object.get());
    if (other == nullptr || other == &container) continue;
    for (const CK_OBJECT_HANDLE member : other->Members()) handles.erase(member);
  }
  handles.insert(container.Handle());
  return handles;
}

}  // namespace

// Runs steps that stage changes, and flushes them. On any failure the objects in memory may be
// ahead of the card, so they are rebuilt at the next synchronisation. The steps, and the undoing of
// what they did, go by handles that are chosen from this view, so it must be the newest.
template <typename Steps>
CK_RV TokenObjectStore::Transact(Steps steps) {
  ScopeExit abandon([this] {
    card_.DiscardChanges();
    MarkDirty(Area::kPublic);
    MarkDirty(Area::kPrivate);
  });
  if (read_result_ != CKR_OK) return read_result_;
  if (const CK_RV rv = card_.CheckIsNewest(); rv != CKR_OK) return rv;
  if (const CK_RV rv = steps(); rv != CKR_OK) return rv;
  if (const CK_RV rv = card_.Flush(); rv != CKR_OK) return rv;
  abandon.Dismiss();
  return CKR_OK;
}

// The new records reach the card before any container names them, and a container takes both halves
// of a pair in one write. Whenever the token is pulled, a container holds its old keys or its new
// ones, never a mixture and never a key that is not there.
CK_RV TokenObjectStore::CreateObjects(std::span<const NewObject> created) {
  UndoLog log;
  const CK_RV result = Transact([&]() -> CK_RV {
    for (const NewObject& entry : created) {
      Obj_base& object = *entry.object;
      Remember(object, log);
      if (const CK_RV rv = StoreRecord(object); rv != CKR_OK) return rv;
      {
        SlotEventNotice notice(slot_, SLOT_EVENT_CREATE_BEGIN,
                               object.Number(CKA_CLASS).value_or(0));
        CK_RV rv = card_.Flush();
        if (rv == CKR_OK && &entry == &created.back()) rv = JoinContainers(created, log);
        if (notice.Finish(rv) != CKR_OK) return rv;
      }
      slot_.PostNotice(SLOT_EVENT_OBJECT_CREATED, object.Handle());
    }
    return CKR_OK;
  });
  if (result != CKR_OK) {
    Undo(log);
    return result;
  }
  // Some values are not stored, and this process must not go on seeing what the others never will.
  for (const NewObject& entry : created) LoadAsStored(*entry.object);
  return CKR_OK;
}

CK_RV TokenObjectStore::WriteObject(ContainerObject& container) {
  UndoLog log;
  Remember(container, log);
  const CK_RV result = Transact([&] { return StoreRecord(container); });
  if (result != CKR_OK) Undo(log);
  return result;
}

CK_RV TokenObjectStore::UpdateObject(Obj_base& object) {
  // Not every value is stored, and this process must not go on seeing what the others never will.
  MarkDirty(object.StorageArea());
  return Transact([&] { return StoreRecord(object); });
}

CK_RV TokenObjectStore::DestroyObject(const Obj_base& object) {
  // Members that are left without a container lose its name.
  if (object.Number(CKA_CLASS) == CKO_VENDOR_CONTAINER) MarkDirty(Area::kPublic);
  return Transact([&]() -> CK_RV {
    if (const CK_RV rv = FreeRecord(object); rv != CKR_OK) return rv;

    const auto container = slot_.FindContainerOfObject(object.Handle());
    if (!container || container.get() == &object) return CKR_OK;
    while (const auto place = container->IndexOfHandle(object.Handle())) {
      const CK_RV rv = container->SetMemberHandle(*place, CK_INVALID_HANDLE);
      if (rv != CKR_OK) return rv;
    }
    if (container->HasMembers()) return StoreRecord(*container);
    objects_.erase(container->Handle());
    return FreeRecord(*container);
  });
}

CK_RV TokenObjectStore::DeleteContainer(std::string_view name) {
  const auto container = slot_.FindContainer(name);
  if (!container) return CKR_OK;

  const std::set<CK_OBJECT_HANDLE> doomed = HandlesThatGoWith(*container, objects_);
  const CK_RV result = Transact([&]() -> CK_RV {
    for (const CK_OBJECT_HANDLE handle : doomed) {
      const auto object = slot_.FindObject(handle);
      const CK_RV rv = object ? FreeRecord(*object) : FreeUnloadedRecord(handle);
      if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
  });
  if (result != CKR_OK) return result;

  for (const CK_OBJECT_HANDLE handle : doomed) objects_.erase(handle);
  slot_.PostNotice(SLOT_EVENT_OBJECT_DESTROYED, container->Handle());
  return CKR_OK;
}

// The object's first record, or a replacement for the one that it has.
CK_RV TokenObjectStore::StoreRecord(Obj_base& object) {
  const std::optional<SecureBytes> record = object.BuildRecord();
  if (!record) return CKR_GENERAL_ERROR;

  RecordOffset offset = object.StorageRef().value_or(0);
  const CK_RV rv = object.StorageRef()
                       ? card_.RewriteRecord(object.StorageArea(), offset, *record)
                       : card_.AllocateRecord(object.StorageArea(), *record, offset);
  if (rv == CKR_OK) object.SetStorageRef(offset);
  return rv;
}

CK_RV TokenObjectStore::FreeRecord(const Obj_base& object) {
  const std::optional<RecordOffset> offset = object.StorageRef();
  return offset ? card_.FreeRecord(object.StorageArea(), *offset) : CKR_GENERAL_ERROR;
}

// A key that did not load would otherwise outlive its container, and come back later.
CK_RV TokenObjectStore::FreeUnloadedRecord(CK_OBJECT_HANDLE handle) {
  for (const Area area : {Area::kPublic, Area::kPrivate}) {
    if (const std::optional<RecordOffset> offset = LocateRecord(card_.RecordMap(area), handle)) {
      return card_.FreeRecord(area, *offset);
    }
  }
  return CKR_OK;
}

CK_RV TokenObjectStore::JoinContainers(std::span<const NewObject> created, UndoLog& log) {
  ObjectMap changed;
  for (const NewObject& entry : created) {
    const std::optional<KeyUsageCode> place = PlaceInContainer(entry);
    if (!place) continue;
    const ByteView name = entry.object->Value(CKA_VENDOR_CONTAINER_NAME);
    if (name.empty()) return CKR_TEMPLATE_INCONSISTENT;

    std::shared_ptr<ContainerObject> container = slot_.FindContainer(TextUpToNul(name));
    if (!container) {
      if (const CK_RV rv = slot_.AddEmptyContainer(name, container); rv != CKR_OK) return rv;
    }
    if (changed.emplace(container->Handle(), container).second) Remember(*container, log);
    // A displaced member loses the container's name.
    if (container->GetMemberHandle(*place) != CK_INVALID_HANDLE) MarkDirty(Area::kPublic);
    const CK_RV rv = container->SetMemberHandle(*place, entry.object->Handle());
    if (rv != CKR_OK) return rv;
  }
  for (const auto& [handle, container] : changed) {
    if (const CK_RV rv = StoreRecord(*container); rv != CKR_OK) return rv;
  }
  return card_.Flush();
}

void TokenObjectStore::Remember(const Obj_base& object, UndoLog& log) const {
  const Area area = object.StorageArea();
  const std::optional<RecordOffset> offset = object.StorageRef();
  log.push_back(
      {area, object.Handle(), offset ? card_.RecordMap(area).at(*offset) : SecureBytes()});
}

// Takes back as much of a failed creation as reached the card. A write whose answer was lost may or
// may not have, so this goes by what the card holds now. A token that has gone cannot be helped.
void TokenObjectStore::Undo(const UndoLog& log) {
  for (const FormerRecord& former : log) {
    if (former.bytes.empty()) objects_.erase(former.handle);
  }
  read_result_ = ReadRecords();
  std::ignore = Transact([&]() -> CK_RV {
    for (const auto& [area, handle, bytes] : log) {
      std::optional<RecordOffset> offset = LocateRecord(card_.RecordMap(area), handle);
      if (!offset || card_.RecordMap(area).at(*offset) == bytes) continue;
      const CK_RV rv = bytes.empty() ? card_.FreeRecord(area, *offset)
                                     : card_.RewriteRecord(area, *offset, bytes);
      if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
  });
}

}  // namespace qx
