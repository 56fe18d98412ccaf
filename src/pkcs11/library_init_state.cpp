#include "pkcs11/library_init_state.h"

namespace qx {
namespace {

// The arguments are only judged. The module always uses the system's locks, and its threads were
// running before the application could object to them.
bool ValidateInitArgs(const CK_C_INITIALIZE_ARGS* args) {
  if (args == nullptr) return true;
  if (args->pReserved != nullptr) return false;
  constexpr CK_FLAGS kKnownFlags = CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK;
  if (args->flags != 0 && (args->flags & kKnownFlags) == 0) return false;
  const bool callbacks = args->CreateMutex != nullptr;
  return (args->DestroyMutex != nullptr) == callbacks &&
         (args->LockMutex != nullptr) == callbacks && (args->UnlockMutex != nullptr) == callbacks;
}

}  // namespace

CK_RV LibraryInitState::AddInitialization(const CK_C_INITIALIZE_ARGS* args, SlotManager& slots) {
  const CriticalSectionGuard guard(library_mutex_);
  if (!arguments_accepted_ && !ValidateInitArgs(args)) return CKR_ARGUMENTS_BAD;
  arguments_accepted_ = true;
  if (count_ == 0) slots.ClearFinalizeFlag();
  return ++count_ == 1 ? CKR_OK : CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

CK_RV LibraryInitState::RemoveInitialization(SlotManager& slots) {
  const CriticalSectionGuard guard(library_mutex_);
  if (!IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  slots.WakeWaiters();
  --count_;
  return CKR_OK;
}

}  // namespace qx
