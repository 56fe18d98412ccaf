// How a context comes by its slot and its container.
#include "csp/provider_context.h"
#include "ui/token_select_dialog.h"

namespace qx {

CspStatus ProviderContext::Acquire(std::string_view full_name, DWORD flags) {
  const bool create = (flags & CRYPT_NEWKEYSET) != 0;
  const bool remove = (flags & CRYPT_DELETEKEYSET) != 0;
  const DWORD verify_bits = flags & CRYPT_VERIFYCONTEXT;
  if ((create && remove) || ((create || remove) && verify_bits != 0)) return NTE_BAD_FLAGS;
  std::optional<ContainerPath> path = SplitContainerName(full_name);
  if (!path) return NTE_BAD_FLAGS;

  flags_.silent = (flags & CRYPT_SILENT) != 0;
  flags_.has_container = verify_bits != CRYPT_VERIFYCONTEXT || !full_name.empty();
  if (create && path->container.empty()) path->container = GenerateContainerName();

  Slots().RefreshAllSlots();
  if (!flags_.has_container) return AcquireWithoutContainer();

  Slot* slot = nullptr;
  if (const CspStatus status = SelectContextSlot(*path, create, slot); status != kCspOk) {
    return status;
  }
  const SlotLockGuard lock(*slot);
  if (!lock) return ERROR_BUSY;
  SetSlotId(slot->Id());
  // Other processes had the token while the slot was being chosen.
  if (slot->RefreshObjects() != CKR_OK) return SCARD_E_NO_SMARTCARD;
  if (create) return CreateKeySet(path->container);
  return remove ? DeleteKeySet(path->container) : OpenKeySet(path->container);
}

// Such a context needs no token, but takes the default container of the first one that there is.
CspStatus ProviderContext::AcquireWithoutContainer() {
  std::vector<Slot*> slots = Slots().GetSlots(/*token_present_only=*/true);
  if (slots.empty()) slots = Slots().GetSlots(/*token_present_only=*/false);
  if (slots.empty()) return NTE_FAIL;

  Slot& slot = *slots.front();
  const SlotLockGuard lock(slot);
  if (!lock) return ERROR_BUSY;
  SetSlotId(slot.Id());
  if (const auto container = slot.FindDefaultContainer()) {
    container_name_ = container->GetName();
    container_ = container;
  }
  return kCspOk;
}

CspStatus ProviderContext::SelectContextSlot(const ContainerPath& path, bool creating,
                                             Slot*& slot) const {
  if (!path.reader.empty()) {
    slot = Slots().FindSlotByReaderName(path.reader);
    if (slot == nullptr) return SCARD_E_UNKNOWN_READER;
    return slot->IsTokenPresent() ? kCspOk : SCARD_E_NO_SMARTCARD;
  }
  std::vector<Slot*> candidates = Slots().GetSlots(/*token_present_only=*/true);
  if (candidates.empty()) return SCARD_E_NO_SMARTCARD;
  if (candidates.size() > 1) {
    candidates = creating ? Slots().GetSlots(/*token_present_only=*/false)
                          : Slots().FindSlotsWithContainer(path.container);
  }
  return ChooseAmong(candidates, slot);
}

CspStatus ProviderContext::ChooseAmong(std::span<Slot* const> candidates, Slot*& slot) const {
  if (candidates.empty()) return NTE_BAD_KEYSET;
  CK_SLOT_ID chosen = candidates.front()->Id();
  if (candidates.size() > 1) {
    if (flags_.silent) return NTE_SILENT_CONTEXT;
    const auto status = static_cast<CspStatus>(RunTokenSelectDialog(candidates, chosen));
    if (status != kCspOk) return status;
  }
  slot = Slots().FindByHandle(chosen);
  return slot != nullptr ? kCspOk : NTE_FAIL;
}

CspStatus ProviderContext::OpenKeySet(const std::string& name) {
  const auto container = OwnSlot().FindContainer(name);
  if (!container) return NTE_BAD_KEYSET;
  container_name_ = container->GetName();
  container_ = container;
  return kCspOk;
}

CspStatus ProviderContext::CreateKeySet(const std::string& name) {
  if (const CspStatus status = EnsureUserLogin(); status != kCspOk) return status;
  // The name may be that of a container which could not be read so far.
  if (OwnSlot().ConfirmObjects() != CKR_OK) return NTE_FAIL;
  if (OwnSlot().FindContainer(name)) return NTE_EXISTS;
  std::shared_ptr<ContainerObject> container;
  if (OwnSlot().CreateContainer(name, container) != CKR_OK) return NTE_FAIL;
  container_name_ = name;
  container_ = container;
  return kCspOk;
}

CspStatus ProviderContext::DeleteKeySet(const std::string& name) {
  if (const CspStatus status = EnsureUserLogin(); status != kCspOk) return status;
  if (!OwnSlot().FindContainer(name)) return NTE_BAD_KEYSET;
  container_name_ = name;
  return OwnSlot().DeleteContainer(name) == CKR_OK ? kCspOk : NTE_FAIL;
}

// Chooses again among the tokens that hold the context's container. The caller holds no lock.
CspStatus ProviderContext::ReselectSlot(CK_SLOT_ID& chosen) {
  ContainerPath path;
  const CspStatus status = WithSlotLocked(TokenCheck::kRun, [&] {
    path.container = container_name_;
    return Container() ? kCspOk : NTE_FAIL;
  });
  if (status != kCspOk) return status;

  Slot* slot = nullptr;
  if (SelectContextSlot(path, /*creating=*/false, slot) != kCspOk) return NTE_FAIL;
  chosen = slot->Id();
  return WithSlotLocked(TokenCheck::kSkip, [&] {
    if (chosen != SlotId()) MoveToSlot(chosen);
    return kCspOk;
  });
}

void ProviderContext::MoveToSlot(CK_SLOT_ID slot_id) {
  ReleaseSessionKeys();
  DetachFromToken();
  // This comes last: from here on it is the other slot's mutex that guards the context.
  SetSlotId(slot_id);
}

}  // namespace qx
