// The key of a running operation. Between two calls it may be destroyed, here or in another
// process, and its handle and key file may be given to another key.
//
// The caller holds the slot's mutex.
#pragma once

#include <memory>
#include <optional>

#include "pkcs11/engine/step.h"
#include "token/slot.h"

namespace qx {

class OperationKey {
 public:
  // Looks up the key that an operation is to start with, as the token has it now.
  [[nodiscard]] static CK_RV Find(Slot* slot, CK_OBJECT_HANDLE handle,
                                  std::shared_ptr<Obj_base>& key);

  OperationKey(const Slot& slot, const std::shared_ptr<Obj_base>& key);

  // The same key again, unless it has gone or its owner has logged out.
  [[nodiscard]] CK_RV Resolve(Slot* slot, std::shared_ptr<Obj_base>& key) const;

 private:
  std::weak_ptr<Obj_base> key_;
  CK_OBJECT_HANDLE handle_;
  bool on_token_;
  bool needs_login_;
};

// Whether the object is private while no user is logged in.
[[nodiscard]] inline bool IsLockedAway(const Obj_base& object, const Slot& slot) {
  return object.IsPrivate() && !slot.IsUserLoggedIn();
}

// Runs `step(operation, key)` for an operation that has an OperationKey `key`.
template <typename Operation, typename Step>
[[nodiscard]] CK_RV RunStep(Slot* slot, std::optional<Operation>& operation, Step step) {
  if (!operation) return CKR_OPERATION_NOT_INITIALIZED;
  std::shared_ptr<Obj_base> key;
  const CK_RV rv = operation->key.Resolve(slot, key);
  const StepResult result = rv == CKR_OK ? step(*operation, *key) : Ends(rv);
  if (result.ends_operation) operation.reset();
  return result.rv;
}

}  // namespace qx
