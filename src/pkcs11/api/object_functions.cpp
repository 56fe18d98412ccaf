// Creating, destroying, reading, changing and finding objects.

#include "pkcs11/api/caller_arrays.h"
#include "pkcs11/api/entry_frame.h"

namespace qx {
namespace {

// Checks the caller's templates and passes object calls to the slot or the session under the
// slot's mutex. Calls that name or search for objects first bring them in line with the token. A
// search is a sequence on one session: C_FindObjectsInit sets it up, C_FindObjects takes results
// in batches, and C_FindObjectsFinal ends it. kReadWrite is left out, since PKCS#11 lets a
// read-only session create session objects.
constexpr Needs kObjectNeeds = Needs::kInitialized | Needs::kFreshObjects;

}  // namespace

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR first, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR object) {
  return WithLockedSession(handle, kObjectNeeds, [&](Session& session, Slot& slot) {
    const auto entries = CallerTemplate(first, count);
    if (!entries || object == nullptr) return CKR_ARGUMENTS_BAD;
    // The frame has not judged what this session may do, so the slot is told who is asking.
    return slot.CreateObject(*entries, *object, session.AsRequester());
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object) {
  return WithLockedSession(handle, kObjectNeeds, [&](Session& session, Slot& slot) {
    return slot.DestroyObject(object, session.AsRequester());
  });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR first,
                          CK_ULONG count) {
  return WithLockedSession(handle, kObjectNeeds, [&](Session& session) {
    // The entries are filled in, not read, so only the array itself is checked and it stays
    // writable. CallerTemplate would also test each value's pointer and length.
    const auto entries = CallerArray(first, count);
    return entries ? session.GetAttributeValue(object, *entries) : CKR_ARGUMENTS_BAD;
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR first,
                          CK_ULONG count) {
  return WithLockedSession(handle, kObjectNeeds, [&](Session& session) {
    const auto entries = CallerTemplate(first, count);
    return entries ? session.SetAttributeValue(object, *entries) : CKR_ARGUMENTS_BAD;
  });
}

// Without a template every object matches, whatever the count says.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR first, CK_ULONG count) {
  return WithLockedSession(handle, kObjectNeeds, [&](Session& session) {
    // CallerArray refuses a null pointer with a count of 5, so the count is forced to 0 first,
    // which yields an empty template.
    const auto entries = CallerTemplate(first, first == nullptr ? 0 : count);
    return entries ? session.FindObjectsInit(*entries) : CKR_ARGUMENTS_BAD;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                    CK_ULONG_PTR count) {
  // No refresh here: that was done when the search began, so the frame does not notice a token
  // removed between batches.
  return WithLockedSession(handle, Needs::kInitialized, [&](Session& session) {
    return session.FindObjects(objects, max, count);
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
  return WithLockedSession(handle, Needs::kInitialized,
                           [](Session& session) { return session.FindObjectsFinal(); });
}

}  // extern "C"
}  // namespace qx
