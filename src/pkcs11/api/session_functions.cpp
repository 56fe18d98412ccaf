// Opening, closing and describing sessions.

#include "pkcs11/api/entry_frame.h"

namespace qx {
namespace {

// Opens and closes sessions while holding the slot's mutex, so that neither can overlap a login or
// another locked call on that slot. The session table is reached through the library context,
// which all entries share.
SessionTable& Sessions() { return GetLibraryContext().Sessions(); }

}  // namespace

extern "C" {

// The module makes no callbacks, so it keeps neither `application` nor `notify`.
CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR /*application*/,
                    CK_NOTIFY /*notify*/, CK_SESSION_HANDLE_PTR handle) {
  // PKCS#11 requires CKF_SERIAL_SESSION in every call, so CKF_RW_SESSION alone is refused here,
  // before the slot is looked up.
  if ((flags & CKF_SERIAL_SESSION) == 0 || handle == nullptr) return CKR_ARGUMENTS_BAD;
  return WithLockedSlot(id, Needs::kInitialized | Needs::kFreshObjects, [&](Slot& slot) {
    if (!slot.IsTokenPresent() || slot.Card() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!slot.Card()->IsRecognized()) return CKR_TOKEN_NOT_RECOGNIZED;
    // The security officer has no read-only state, so a read-only session is refused while the
    // officer is logged in and a read-write session exists.
    if (slot.LoginState() == SlotLoginState::kSecurityOfficer && (flags & CKF_RW_SESSION) == 0 &&
        Sessions().CountRwSessions(id) > 0) {
      return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    return Sessions().OpenSession(slot, flags, *handle);
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
  // The frame's shared pointer keeps the session alive until the body returns. A thread still
  // waiting for the mutex then finds it closed and gets CKR_SESSION_HANDLE_INVALID.
  return WithLockedSession(handle, Needs::kInitialized, [](ApiSession& session, Slot& slot) {
    Sessions().CloseSession(slot, session);
    return CKR_OK;
  });
}

// Asks for no fresh objects, so sessions can be closed after the token has gone.
CK_RV C_CloseAllSessions(CK_SLOT_ID id) {
  return WithLockedSlot(id, Needs::kInitialized, [](Slot& slot) {
    Sessions().CloseAllSessions(slot);
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  return WithSession(handle, Needs::kNothing,
                     [&](Session& session) { return session.GetSessionInfo(info); });
}

}  // extern "C"
}  // namespace qx
