#include "csp/provider_context_table.h"

#include "csp/provider_context.h"

namespace qx {

std::shared_ptr<ProviderContext> ProviderContextTable::CreateContext() {
  const CriticalSectionGuard guard(lock_);
  if (next_provider_handle_ == kFailedProviderHandle) return nullptr;
  const HCRYPTPROV handle = next_provider_handle_++;
  return contexts_.emplace(handle, std::make_shared<ProviderContext>(slots_, handle)).first->second;
}

std::shared_ptr<ProviderContext> ProviderContextTable::FindContext(ULONG_PTR handle) const {
  const CriticalSectionGuard guard(lock_);
  const auto found = contexts_.find(handle);
  return found == contexts_.end() ? nullptr : found->second;
}

bool ProviderContextTable::RemoveContext(ULONG_PTR handle) {
  const CriticalSectionGuard guard(lock_);
  return contexts_.erase(handle) != 0;
}

void ProviderContextTable::DetachSlotContainers(CK_SLOT_ID slot) {
  const CriticalSectionGuard guard(lock_);
  for (const auto& [handle, context] : contexts_) {
    if (context->SlotId() == slot) context->DetachFromToken();
  }
}

}  // namespace qx
