#include "pkcs11/engine/operation_key.h"

namespace qx {

CK_RV OperationKey::Find(Slot* slot, CK_OBJECT_HANDLE handle, std::shared_ptr<Obj_base>& key) {
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  key = slot->FindObject(handle);
  if (key && !key->IsToken()) return CKR_OK;

  // An unknown handle may be that of a key which another process has just made.
  const CK_RV rv = slot->ConfirmObjects();
  key = slot->FindObject(handle);
  return key ? rv : CKR_OBJECT_HANDLE_INVALID;
}

// Verifying with a private key needs no login, so only a login that is there can be lost.
OperationKey::OperationKey(const Slot& slot, const std::shared_ptr<Obj_base>& key)
    : key_(key),
      handle_(key->Handle()),
      on_token_(key->IsToken()),
      needs_login_(key->IsPrivate() && slot.IsUserLoggedIn()) {}

CK_RV OperationKey::Resolve(Slot* slot, std::shared_ptr<Obj_base>& key) const {
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (on_token_) {
    if (const CK_RV rv = slot->ConfirmObjects(); rv != CKR_OK) return rv;
  }
  key = slot->FindObject(handle_);
  if (!key || key != key_.lock()) return CKR_KEY_HANDLE_INVALID;
  return needs_login_ && !slot->IsUserLoggedIn() ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
}

}  // namespace qx
