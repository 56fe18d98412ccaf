/*
 * Searches for objects, and reads and changes their attributes. FindObjectsInit puts the wanted
 * template and a list of candidates into search_, FindObjects works through that list over as many
 * calls as the caller makes, and FindObjectsFinal drops it. The attribute calls look an object up
 * by its handle and refuse it while it is locked away. A change is checked as a whole before the
 * first value is set.
 */
#include "pkcs11/session.h"
#include "platform/scope_exit.h"

namespace qx {
namespace {

CK_RV ReadAttributes(const Obj_base& object, std::span<CK_ATTRIBUTE> entries) {
  CK_RV result = CKR_OK;
  for (CK_ATTRIBUTE& entry : entries) {
    if (object.IsSensitive(entry.type)) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      // The loop goes on: with the second of three entries sensitive, the third is still read, and
      // the call as a whole reports CKR_ATTRIBUTE_SENSITIVE.
      result = CKR_ATTRIBUTE_SENSITIVE;
    } else if (const CK_RV rv = object.GetAttributeValues({&entry, 1}); rv != CKR_OK) {
      return rv;
    }
  }
  return result;
}

// Every entry is held against the object as it is now, so that none prepares the way for another.
CK_RV CheckChanges(const Obj_base& object, Template entries) {
  if (entries.data() == nullptr) return CKR_ARGUMENTS_BAD;
  for (const CK_ATTRIBUTE& entry : entries) {
    // The attribute is judged before the value that it is given.
    if (const CK_RV rv = object.CheckChangeable(entry.type); rv != CKR_OK) return rv;
    if (LacksItsValue(entry)) return CKR_ARGUMENTS_BAD;
    if (!object.AllowsChange(entry.type, ValueOf(entry))) return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

CK_RV ChangeTokenObject(Slot& slot, Obj_base& object, Template entries) {
  // The object in memory changes before UpdateObjectData runs. If either step fails, leaving the
  // function calls ForgetChanges; only success in both dismisses it.
  ScopeExit undo([&] { slot.ForgetChanges(object); });
  if (const CK_RV rv = object.SetAttributeValues(entries); rv != CKR_OK) return rv;
  if (const CK_RV rv = slot.UpdateObjectData(object); rv != CKR_OK) return rv;
  undo.Dismiss();
  return CKR_OK;
}

}  // namespace

CK_RV Session::FindObjectsInit(Template entries) {
  // Dropped before the checks, so an init that fails leaves no earlier search to go on with.
  search_.reset();
  if (!MayStartBeside(0)) return CKR_OPERATION_ACTIVE;
  Slot* slot = GetSlot();
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (const CK_RV rv = slot->RefreshObjects(); rv != CKR_OK) return rv;

  auto search = std::make_unique<ObjectSearch>();
  // No template finds everything, and one that repeats a type counts up to there.
  static_cast<void>(search->wanted.AddAttributes(entries));
  // The list does not keep its objects alive: one destroyed before its turn fails to lock in
  // FindObjects and is passed over.
  for (const auto& [handle, object] : slot->Objects()) search->candidates.emplace_back(object);
  search_ = std::move(search);
  return CKR_OK;
}

CK_RV Session::FindObjects(CK_OBJECT_HANDLE_PTR handles, CK_ULONG max, CK_ULONG_PTR count) {
  if (handles == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
  *count = 0;
  const Slot* slot = GetSlot();
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (slot->Card() == nullptr) return CKR_TOKEN_NOT_PRESENT;

  CK_ULONG found = 0;
  // Each candidate is popped before it is judged, so the next call resumes behind it. Five matches
  // fetched with a max of 2 come as 2, 2, 1 and then 0.
  while (search_ && !search_->candidates.empty() && found < max) {
    const std::shared_ptr<Obj_base> object = search_->candidates.front().lock();
    search_->candidates.pop_front();
    if (object && !IsLockedAway(*object, *slot) && object->MatchesTemplate(search_->wanted)) {
      handles[found++] = object->Handle();
    }
  }
  *count = found;
  return CKR_OK;
}

CK_RV Session::FindObjectsFinal() {
  search_.reset();
  return CKR_OK;
}

CK_RV Session::GetAttributeValue(CK_OBJECT_HANDLE handle, std::span<CK_ATTRIBUTE> entries) {
  const Slot* slot = GetSlot();
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const std::shared_ptr<Obj_base> object = slot->FindObject(handle);
  if (!object) return CKR_OBJECT_HANDLE_INVALID;
  if (IsLockedAway(*object, *slot)) return CKR_USER_NOT_LOGGED_IN;
  return ReadAttributes(*object, entries);
}

CK_RV Session::SetAttributeValue(CK_OBJECT_HANDLE handle, Template entries) {
  Slot* slot = GetSlot();
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const std::shared_ptr<Obj_base> object = slot->FindObject(handle);
  if (!object) return CKR_OBJECT_HANDLE_INVALID;
  if (slot->Card() == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (IsLockedAway(*object, *slot)) return CKR_USER_NOT_LOGGED_IN;
  if (object->IsToken() && !read_write_) return CKR_SESSION_READ_ONLY;
  if (const CK_RV rv = CheckChanges(*object, entries); rv != CKR_OK) return rv;

  return object->IsToken() ? ChangeTokenObject(*slot, *object, entries)
                           : object->SetAttributeValues(entries);
}

}  // namespace qx
