// How every PKCS#11 and vendor function is entered and left. No exception escapes a frame, and its
// body runs only when each of these steps that applies has passed, in this order:
//
//   kInitialized, the session, kReadWrite, the slot, the slot's mutex, kUser, kFreshObjects
//
// Callers hold no lock.
#pragma once

#include <type_traits>

#include "pkcs11/library_context.h"

namespace qx {

// The steps that only some functions take.
enum class Needs : uint8_t {
  kNothing = 0,
  kInitialized = 1 << 0,   // C_Initialize has been called.
  kReadWrite = 1 << 1,     // The session may write.
  kUser = 1 << 2,          // The user is logged in.
  kFreshObjects = 1 << 3,  // A token is present, and the slot's objects are in line with it.
};

constexpr Needs operator|(Needs a, Needs b) {
  return static_cast<Needs>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

constexpr bool Includes(Needs needs, Needs step) { return (needs | step) == needs; }

// `body` takes the LibraryContext.
template <typename Body>
CK_RV WithContext(Needs needs, Body body) noexcept {
  try {
    LibraryContext& context = GetLibraryContext();
    if (Includes(needs, Needs::kInitialized) && !context.InitState().IsInitialized()) {
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return body(context);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// The steps under the slot's mutex.
inline CK_RV CheckLockedSlot(Slot& slot, Needs needs) {
  if (Includes(needs, Needs::kUser) && !slot.IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  return Includes(needs, Needs::kFreshObjects) ? slot.RefreshObjects() : CKR_OK;
}

// `body` takes the Slot.
template <typename Body>
CK_RV WithLockedSlot(CK_SLOT_ID id, Needs needs, Body body) noexcept {
  return WithContext(needs, [&](LibraryContext& context) -> CK_RV {
    Slot* slot = context.Slots().FindByHandle(id);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    const SlotLockGuard lock(*slot);
    if (!lock) return CKR_CANT_LOCK;
    if (const CK_RV rv = CheckLockedSlot(*slot, needs); rv != CKR_OK) return rv;
    return body(*slot);
  });
}

// `body` takes the CardBase.
template <typename Body>
CK_RV WithLockedCard(CK_SLOT_ID id, Needs needs, Body body) noexcept {
  return WithLockedSlot(id, needs, [&](Slot& slot) -> CK_RV {
    return slot.Card() != nullptr ? body(*slot.Card()) : CKR_TOKEN_NOT_PRESENT;
  });
}

// `body` takes the session. The slot is not locked.
template <typename Body>
CK_RV WithSession(CK_SESSION_HANDLE handle, Needs needs, Body body) noexcept {
  return WithContext(needs, [&](LibraryContext& context) -> CK_RV {
    const std::shared_ptr<ApiSession> session = context.Sessions().FindByHandle(handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (Includes(needs, Needs::kReadWrite) && !session->IsReadWrite()) return CKR_SESSION_READ_ONLY;
    return body(*session);
  });
}

// `body` takes the session and, if it likes, the Slot.
template <typename Body>
CK_RV WithLockedSession(CK_SESSION_HANDLE handle, Needs needs, Body body) noexcept {
  return WithSession(handle, needs, [&](ApiSession& session) -> CK_RV {
    Slot& slot = *session.GetSlot();  // A slot that had a session opened on it never goes.
    const SlotLockGuard lock(slot);
    if (!lock) return CKR_CANT_LOCK;
    // Another thread may have closed the session while this one waited. Nobody would ever undo a
    // login made through it now, or destroy its objects.
    if (session.IsClosed()) return CKR_SESSION_HANDLE_INVALID;
    if (const CK_RV rv = CheckLockedSlot(slot, needs); rv != CKR_OK) return rv;
    if constexpr (std::is_invocable_v<Body, ApiSession&>) {
      return body(session);
    } else {
      return body(session, slot);
    }
  });
}

template <typename Body>
CK_RV WithLockedSession(CK_SESSION_HANDLE handle, Body body) noexcept {
  return WithLockedSession(handle, Needs::kNothing, body);
}

}  // namespace qx
