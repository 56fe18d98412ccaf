// The functions that name a slot rather than a session.

#include "pkcs11/api/caller_arrays.h"
#include "pkcs11/api/entry_frame.h"
#include "token/slot_event_notice.h"

namespace qx {
extern "C" {

// Answers questions about slots, tokens and mechanisms, initialises tokens and waits for slot
// events. Calls on one slot run under its mutex, and those that need a card get
// CKR_TOKEN_NOT_PRESENT from the frame when there is none. Listing and waiting concern the slots
// as a whole, so they take no slot's mutex here.
CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return WithContext(Needs::kInitialized, [&](LibraryContext& context) {
    // Any value but CK_FALSE counts as true, so a caller's 2 works like CK_TRUE.
    return context.Slots().GetSlotList(token_present != CK_FALSE, list, count);
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  return WithLockedSlot(id, Needs::kInitialized, [&](Slot& slot) {
    *info = slot.GetSlotInfo();
    return CKR_OK;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  return WithLockedCard(id, Needs::kInitialized | Needs::kFreshObjects,
                        [&](CardBase& card) { return card.GetTokenInfo(*info); });
}

CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  // `list` and `count` go on untested. In PKCS#11 a null list asks for the number of entries.
  return WithLockedCard(id, Needs::kInitialized,
                        [&](CardBase& card) { return card.GetMechanismList(list, count); });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return WithLockedCard(id, Needs::kInitialized,
                        [&](CardBase& card) { return card.GetMechanismInfo(type, info); });
}

CK_RV C_InitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_UTF8CHAR_PTR label) {
  return WithLockedSlot(id, Needs::kNothing, [&](Slot& slot) {
    // Set up before the work starts and under the same lock. Finish takes the result of InitToken,
    // and what it returns is the caller's answer.
    SlotEventNotice notice(slot, SLOT_EVENT_INIT_TOKEN_BEGIN);
    const char* text = reinterpret_cast<const char*>(label);
    return notice.Finish(slot.InitToken(CallerPin(pin, length), text));
  });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR id, CK_VOID_PTR reserved) {
  if (reserved != nullptr || id == nullptr) return CKR_ARGUMENTS_BAD;
  // CKF_DONT_BLOCK must stand alone: combined with any other bit it is refused.
  if (flags != 0 && flags != CKF_DONT_BLOCK) return CKR_ARGUMENTS_BAD;
  // A wait may block for long, so it must not go through WithLockedSlot, which would keep other
  // threads off that slot.
  return WithContext(Needs::kInitialized, [&](LibraryContext& context) {
    return context.Slots().WaitForSlotEvent(flags, *id);
  });
}

}  // extern "C"
}  // namespace qx
