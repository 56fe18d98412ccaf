#include "pkcs11/library_context.h"

#include "csp/provider_context_table.h"

namespace qx {
namespace {

// Not a static object: its destructor would run at process exit too, when the other threads have
// been killed wherever they stood, perhaps inside one of its locks.
std::atomic<LibraryContext*> the_context = nullptr;

// Constructing a context has no effect outside it, so threads that race for the first call may each
// build one and keep the winner's.
LibraryContext* InstallContext() {
  auto candidate = std::make_unique<LibraryContext>();
  LibraryContext* installed = nullptr;
  return the_context.compare_exchange_strong(installed, candidate.get()) ? candidate.release()
                                                                         : installed;
}

}  // namespace

LibraryContext::LibraryContext()
    : slots_(*this),
      sessions_(slots_),
      provider_contexts_(std::make_unique<ProviderContextTable>(slots_)) {}

// The threads go first, so that no event reaches a member that has been destroyed.
LibraryContext::~LibraryContext() { slots_.StopMonitor(); }

void LibraryContext::Initialize() {
  if (ready_) return;
  const CriticalSectionGuard guard(init_lock_);
  if (ready_ || slots_.Initialize() != CKR_OK) return;
  slots_.StartMonitor();
  ready_ = true;
}

size_t LibraryContext::CountSessions(CK_SLOT_ID slot) const {
  return sessions_.CountSessions(slot);
}

// PKCS#11 sessions find out at their next call.
void LibraryContext::OnTokenRemoved(CK_SLOT_ID slot) {
  provider_contexts_->DetachSlotContainers(slot);
}

LibraryContext& GetLibraryContext() {
  LibraryContext* context = the_context;
  if (context == nullptr) context = InstallContext();
  context->Initialize();
  return *context;
}

void DestroyLibraryContext() {
  const std::unique_ptr<LibraryContext> context(the_context.exchange(nullptr));
}

}  // namespace qx
