// The whole state of the module in this process, shared by PKCS#11 and the CryptoAPI provider.
//
// Callers hold no lock; each member guards itself.
#pragma once

#include <atomic>
#include <memory>

#include "pkcs11/library_init_state.h"
#include "pkcs11/session_table.h"
#include "platform/critical_section.h"
#include "token/slot_manager.h"

namespace qx {

class ProviderContextTable;

class LibraryContext final : public SlotClients {
 public:
  LibraryContext();
  LibraryContext(const LibraryContext&) = delete;
  LibraryContext& operator=(const LibraryContext&) = delete;
  ~LibraryContext();

  // Connects to the tokens and the other processes, unless that has succeeded before.
  void Initialize();

  [[nodiscard]] LibraryInitState& InitState() { return init_state_; }
  [[nodiscard]] SlotManager& Slots() { return slots_; }
  [[nodiscard]] SessionTable& Sessions() { return sessions_; }
  [[nodiscard]] ProviderContextTable& ProviderContexts() { return *provider_contexts_; }

  [[nodiscard]] size_t CountSessions(CK_SLOT_ID slot) const override;
  void OnTokenRemoved(CK_SLOT_ID slot) override;

 private:
  CriticalSection init_lock_;
  std::atomic<bool> ready_ = false;
  LibraryInitState init_state_;
  SlotManager slots_;
  SessionTable sessions_;
  std::unique_ptr<ProviderContextTable> provider_contexts_;
};

// The context is made on first use, by whatever function; C_Initialize has no say in that. When its
// initialisation fails the caller goes on without slots, and the next call tries again.
[[nodiscard]] LibraryContext& GetLibraryContext();

// For unloading, when no call is running any more. Does nothing if there is no context.
void DestroyLibraryContext();

}  // namespace qx
