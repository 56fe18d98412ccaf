// What C_Initialize and C_Finalize keep: a count, so that several parts of one application can each
// initialise and finalise the module without ending it for the others.
//
// Callers hold no lock.
#pragma once

#include <atomic>

#include "platform/critical_section.h"
#include "token/slot_manager.h"

namespace qx {

class LibraryInitState {
 public:
  [[nodiscard]] bool IsInitialized() const { return count_ > 0; }

  // Counts also when it answers CKR_CRYPTOKI_ALREADY_INITIALIZED. Once a call has been counted, the
  // arguments of later ones are not looked at.
  [[nodiscard]] CK_RV AddInitialization(const CK_C_INITIALIZE_ARGS* args, SlotManager& slots);
  // Ends the waits for slot events, whatever count remains.
  [[nodiscard]] CK_RV RemoveInitialization(SlotManager& slots);

 private:
  CriticalSection library_mutex_;  // Keeps the count and the state of the waits in step.
  std::atomic<int> count_ = 0;
  bool arguments_accepted_ = false;
};

}  // namespace qx
