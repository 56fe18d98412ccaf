// Logging in and out, and setting PINs. The login belongs to the slot, so all sessions of this
// process share it, but what a call may do goes by the state that its own session reports.

#include "pkcs11/api/caller_arrays.h"
#include "pkcs11/api/entry_frame.h"
#include "platform/edition_profile.h"

namespace qx {
namespace {

// A read-only session stays public while the security officer is logged in.
std::optional<CK_USER_TYPE> LoggedInAs(const Session& session, const Slot& slot) {
  switch (slot.GetSessionState(session.IsReadWrite())) {
    case CKS_RO_USER_FUNCTIONS:
    case CKS_RW_USER_FUNCTIONS:
      return CKU_USER;
    case CKS_RW_SO_FUNCTIONS:
      return CKU_SO;
    default:
      return std::nullopt;
  }
}

CK_RV ChangePin(Slot& slot, CK_USER_TYPE user, ByteView old_pin, ByteView new_pin) {
  CardBase* card = slot.Card();
  if (card == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // Refused here, because a refusal by the card costs the login.
  if (old_pin.data() == nullptr || new_pin.data() == nullptr) return CKR_ARGUMENTS_BAD;
  if (const CK_RV rv = card->ChangePin(user, old_pin, new_pin); rv != CKR_OK) {
    slot.Logout();
    return rv;
  }
  slot.PostNotice(SLOT_EVENT_PIN_CHANGED, 0);
  return card->ClearPinToBeChanged(user);
}

}  // namespace

extern "C" {

CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  return WithLockedSession(handle, [&](Session& session, Slot& slot) {
    if (user != CKU_USER && user != CKU_SO) return CKR_ARGUMENTS_BAD;
    if (const auto present = LoggedInAs(session, slot)) {
      return *present == user ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    if (const CK_RV rv = slot.Login(user, {pin, length}); rv != CKR_OK) return rv;
    // Loads the private objects for the calls that make no token check. The login stands anyway.
    if (user == CKU_USER) static_cast<void>(slot.RefreshObjects());
    return CKR_OK;
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE handle) {
  return WithLockedSession(handle, [](Session& session, Slot& slot) {
    if (!LoggedInAs(session, slot)) return CKR_USER_NOT_LOGGED_IN;
    slot.Logout();
    return CKR_OK;
  });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  return WithLockedSession(handle, [&](Session& session, Slot& slot) {
    if (slot.Card() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (LoggedInAs(session, slot) != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
    const CK_RV rv = slot.Card()->InitUserPin(CallerPin(pin, length));
    // The officer may be handing the token to another user, whom the old one's programs must not
    // serve. This process stays as it is, since only the officer is logged in here.
    if (rv == CKR_OK) slot.PostNotice(SLOT_EVENT_PIN_CHANGED, 0);
    return rv;
  });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_length,
               CK_UTF8CHAR_PTR new_pin, CK_ULONG new_length) {
  // The user's bounds hold for either PIN. They are judged after the handle, and without the lock.
  if (!kEdition.user_pin.Allow(old_length) || !kEdition.user_pin.Allow(new_length)) {
    return WithSession(handle, Needs::kNothing,
                       [](Session& /*session*/) { return CKR_PIN_LEN_RANGE; });
  }
  return WithLockedSession(handle, Needs::kReadWrite, [&](Session& session, Slot& slot) {
    const CK_USER_TYPE user = LoggedInAs(session, slot).value_or(CKU_USER);
    return ChangePin(slot, user, {old_pin, old_length}, {new_pin, new_length});
  });
}

}  // extern "C"
}  // namespace qx
