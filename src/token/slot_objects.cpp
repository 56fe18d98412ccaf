// Creating, changing and destroying the objects of a slot.
#include "platform/byte_reader.h"
#include "platform/scope_exit.h"
#include "token/objects/object_factory.h"
#include "token/slot.h"
#include "token/store/token_object_store.h"

namespace qx {
namespace {

std::optional<uint32_t> TemplateNumber(Template entries, CK_ATTRIBUTE_TYPE type) {
  const CK_ATTRIBUTE* entry = FindTemplateEntry(entries, type);
  if (entry == nullptr) return std::nullopt;
  ByteReader reader(ValueOf(*entry));
  const uint32_t number = reader.U32Le();
  return reader.Ok() ? std::optional(number) : std::nullopt;
}

// What a flag will be once the template has been applied: the last entry of a type wins, and any
// value but false is true, as the object will take it.
bool TemplateFlag(Template entries, CK_ATTRIBUTE_TYPE type, bool flag) {
  for (const CK_ATTRIBUTE& entry : entries) {
    if (entry.type == type) flag = ByteReader(ValueOf(entry)).U8() != CK_FALSE;
  }
  return flag;
}

// An object with its default attributes, of the class and kind that the template asks for.
CK_RV MakeObjectFor(ObjectHost& host, CK_OBJECT_CLASS object_class, Template entries,
                    std::shared_ptr<Obj_base>& object) {
  if (object_class > CKO_SECRET_KEY) return CKR_ATTRIBUTE_VALUE_INVALID;

  std::optional<uint32_t> kind;
  if (const auto kind_attribute = KindAttributeOf(object_class)) {
    kind = TemplateNumber(entries, *kind_attribute);
    if (!kind) return CKR_TEMPLATE_INCONSISTENT;
  }
  object = MakeObject(host, object_class, kind);
  if (!object) {
    return object_class == CKO_SECRET_KEY ? CKR_ATTRIBUTE_TYPE_INVALID
                                          : CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return object->ContradictsKind(entries) ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
}

}  // namespace

std::shared_ptr<Obj_base> Slot::FindObject(CK_OBJECT_HANDLE handle) const {
  const auto found = objects_.find(handle);
  return found == objects_.end() ? nullptr : found->second;
}

CK_RV Slot::CreateObject(Template entries, CK_OBJECT_HANDLE& handle, Requester who) {
  handle = CK_INVALID_HANDLE;
  std::shared_ptr<Obj_base> object;
  if (const CK_RV rv = BuildObject(entries, who, object); rv != CKR_OK) return rv;
  if (const CK_RV rv = AdoptObject(object, who); rv != CKR_OK) return rv;
  handle = object->Handle();
  return CKR_OK;
}

CK_RV Slot::CreateCertificate(Template entries, KeyUsageCode place) {
  std::shared_ptr<Obj_base> certificate;
  if (const CK_RV rv = BuildObject(entries, {}, certificate); rv != CKR_OK) return rv;
  return AdoptObject(certificate, {}, place);
}

CK_RV Slot::DestroyObject(CK_OBJECT_HANDLE handle, Requester who) {
  // A session key can be generated in an empty slot, so its destruction needs no token either.
  const std::shared_ptr<Obj_base> object = FindObject(handle);
  if (!object) return card_ ? CKR_OBJECT_HANDLE_INVALID : CKR_TOKEN_NOT_PRESENT;
  if (!object->IsToken()) {
    objects_.erase(handle);
    return CKR_OK;
  }

  if (const CK_RV rv = PrepareTokenChange(object->IsPrivate(), who); rv != CKR_OK) return rv;
  if (FindObject(handle) != object) return CKR_OBJECT_HANDLE_INVALID;
  const CK_RV result = store_->DestroyObject(*object);
  objects_.erase(handle);
  PostNotice(SLOT_EVENT_OBJECT_DESTROYED, handle);
  return result;
}

void Slot::DestroySessionObjects(CK_SESSION_HANDLE session) {
  std::erase_if(objects_, [session](const auto& entry) {
    return !entry.second->IsToken() && entry.second->Owner() == session;
  });
}

CK_RV Slot::UpdateObjectData(Obj_base& object) {
  return store_ ? store_->UpdateObject(object) : CKR_TOKEN_NOT_RECOGNIZED;
}

void Slot::ForgetChanges(const Obj_base& object) {
  if (store_) store_->MarkDirty(object.StorageArea());
}

// Everything that must hold before the card is touched. Handles and key files are chosen from the
// records, so a change never goes ahead on records that could not be read.
CK_RV Slot::PrepareTokenChange(bool is_private, Requester who) {
  if (!who.read_write) return CKR_SESSION_READ_ONLY;
  if (is_private && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  return store_->Synchronize();
}

// Makes an object from a template. The numbers of an RSA token key go into a key file here.
CK_RV Slot::BuildObject(Template entries, Requester who, std::shared_ptr<Obj_base>& object) {
  if (!card_) return CKR_TOKEN_NOT_PRESENT;
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  const std::optional<uint32_t> object_class = TemplateNumber(entries, CKA_CLASS);
  if (!object_class) return CKR_TEMPLATE_INCONSISTENT;

  const bool is_token = TemplateFlag(entries, CKA_TOKEN, false);
  if (is_token && !who.read_write) return CKR_SESSION_READ_ONLY;
  if (TemplateFlag(entries, CKA_PRIVATE, false) && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (const CK_RV rv = MakeObjectFor(*this, *object_class, entries, object); rv != CKR_OK) {
    return rv;
  }
  if (is_token) {
    const bool is_private = TemplateFlag(entries, CKA_PRIVATE, object->IsPrivate());
    if (const CK_RV rv = PrepareTokenChange(is_private, who); rv != CKR_OK) return rv;
  }

  const CK_RV rv = object->ApplyTemplate(entries);
  return rv != CKR_OK && object_class == CKO_SECRET_KEY ? CKR_GENERAL_ERROR : rv;
}

// Enters a finished object into the map and, if it is a token object, onto the card.
CK_RV Slot::AdoptObject(const std::shared_ptr<Obj_base>& object, Requester who,
                        std::optional<KeyUsageCode> place) {
  if (!AddObject(object, who)) return CKR_GENERAL_ERROR;
  if (!object->IsToken()) return CKR_OK;

  ScopeExit remove([&] { objects_.erase(object->Handle()); });
  const NewObject created{object.get(), place};
  const CK_RV rv = store_->CreateObjects({&created, 1});
  if (rv == CKR_OK) remove.Dismiss();
  return rv;
}

bool Slot::AddObject(const std::shared_ptr<Obj_base>& object, Requester who) {
  if (object->IsToken()) {
    if (!AssignTokenObjectHandle(*object)) return false;
  } else {
    object->SetOwner(who.session);
    if (object->SetHandle(next_session_object_++) != CKR_OK) return false;
  }
  return objects_.try_emplace(object->Handle(), object).second;
}

bool Slot::AssignTokenObjectHandle(Obj_base& object) const {
  RecordClaims claims = store_->Claims();
  // Objects that are being created have no record yet.
  for (const auto& [handle, other] : objects_) {
    if (other->IsToken()) claims.AddHandle(handle);
  }
  const std::optional<uint32_t> handle = claims.NextHandle(
      object.IsPrivate() ? PRIVATE_TOKEN_HANDLE_RANGE : PUBLIC_TOKEN_HANDLE_RANGE);
  return handle && object.SetHandle(*handle) == CKR_OK;
}

}  // namespace qx
