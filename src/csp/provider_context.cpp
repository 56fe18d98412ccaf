// What all of a context's work stands on: its container, its objects and the user's login.
#include "csp/provider_context.h"

#include "ui/pin_dialog.h"

namespace qx {

ProviderContext::ProviderContext(const SlotManager& slots, HCRYPTPROV handle)
    : Session(slots, /*slot_id=*/0), handle_(handle) {}

void ProviderContext::DetachFromToken() {
  container_.reset();
  EndStream();
}

std::shared_ptr<ContainerObject> ProviderContext::LoadContainer() {
  if (container_.expired() && !container_name_.empty()) {
    container_ = OwnSlot().FindContainer(container_name_);
  }
  return Container();
}

// Nobody is asked for a PIN on behalf of a container that is not there.
CspStatus ProviderContext::LoadContainerAndLogIn() {
  if (!LoadContainer()) return NTE_BAD_KEYSET;
  if (const CspStatus status = EnsureUserLogin(); status != kCspOk) return status;
  return LoadContainer() ? kCspOk : NTE_BAD_KEYSET;
}

CspStatus ProviderContext::EnsureUserLogin() {
  if (OwnSlot().Card() == nullptr) return SCARD_E_NO_SMARTCARD;
  if (OwnSlot().IsUserLoggedIn()) return kCspOk;
  if (flags_.silent || !flags_.has_container) return SCARD_W_CARD_NOT_AUTHENTICATED;
  return RunPinDialog();
}

CspStatus ProviderContext::RunPinDialog() {
  PinDialog dialog(OwnSlot(), Dialog::ForegroundOwner());
  if (dialog.DoModal() == IDCANCEL) return SCARD_W_CANCELLED_BY_USER;
  return dialog.LoginSucceeded() ? kCspOk : NTE_FAIL;
}

ProviderContext::ObjectPtr ProviderContext::FindKey(HCRYPTKEY key) const {
  const auto own = session_keys_.find(key);
  return own != session_keys_.end() ? own->second.lock() : OwnSlot().FindObject(key);
}

}  // namespace qx
