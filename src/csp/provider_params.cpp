// What the provider tells of itself and of the tokens, and the login without a dialog.
#include "csp/provider_algorithms.h"
#include "csp/provider_context.h"
#include "platform/edition_profile.h"

namespace qx {
namespace {

constexpr DWORD PROVIDER_VERSION = 0x20060704;

template <typename Table>
CspStatus SendNextRow(const Table& table, size_t& next, ReplyBuffer reply, DWORD flags) {
  if ((flags & CRYPT_FIRST) != 0) next = 0;
  if (next == table.size()) return ERROR_NO_MORE_ITEMS;
  const CspStatus status = reply.Send(BytesOf(table[next]));
  if (status == kCspOk && !reply.IsSizeQuery()) ++next;
  return status;
}

// Takes each slot's mutex in turn. A slot that cannot be read is passed over.
std::set<std::string> ListContainerNames(const SlotManager& slots) {
  std::set<std::string> names;
  for (Slot* const slot : slots.GetSlots(/*token_present_only=*/true)) {
    const SlotLockGuard lock(*slot);
    if (!lock || slot->RefreshObjects() != CKR_OK) continue;
    for (const auto& [name, container] : slot->ListContainers()) names.insert(name);
  }
  return names;
}

// Callers size one buffer for a whole enumeration, and nothing limits the length of a name.
size_t BufferSizeFor(const std::set<std::string>& names) {
  size_t longest = MAX_PATH;
  for (const std::string& name : names) longest = std::max(longest, name.size());
  return longest + 1;
}

}  // namespace

CspStatus ProviderContext::GetProvParam(DWORD param, ReplyBuffer reply, DWORD flags) {
  switch (param) {
    case PP_ENUMALGS:
      return SendNextRow(ProviderAlgorithmTable, next_algorithm_, reply, flags);
    case PP_ENUMALGS_EX:
      return SendNextRow(ProviderAlgorithmTableEx, next_algorithm_ex_, reply, flags);
    case PP_IMPTYPE:
      return reply.SendNumber(CRYPT_IMPL_MIXED | CRYPT_IMPL_REMOVABLE);
    case PP_NAME:
      return reply.Send(AsBytesWithNul(kEdition.provider_name));
    case PP_VERSION:
      return reply.SendNumber(PROVIDER_VERSION);
    case PP_PROVTYPE:
      return reply.SendNumber(PROV_RSA_FULL);
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC:
      return reply.SendNumber(0);
    case PP_KEYSPEC:
      return reply.SendNumber(kBothKeySpecs);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      if (!flags_.has_container) return NTE_BAD_UID;
      return Container() ? reply.Send(AsBytesWithNul(Container()->GetName())) : NTE_FAIL;
    default:
      return NTE_BAD_TYPE;
  }
}

CspStatus ProviderContext::EnumerateContainers(ReplyBuffer reply, DWORD flags) {
  if (!reply.HasLength()) return ERROR_INVALID_PARAMETER;
  if (!reply.IsSizeQuery() && flags > (CRYPT_FIRST | CRYPT_NEXT)) return NTE_BAD_FLAGS;
  const bool restart = (flags & CRYPT_FIRST) != 0;
  std::set<std::string> names;
  if (restart || reply.IsSizeQuery()) names = ListContainerNames(Slots());

  return WithSlotLocked(TokenCheck::kRun, [&] {
    if (reply.IsSizeQuery()) {
      return reply.SendSize(std::max(BufferSizeFor(names), BufferSizeFor(names_to_enumerate_)));
    }
    if (restart) names_to_enumerate_ = std::move(names);
    return SendNextContainerName(reply);
  });
}

CspStatus ProviderContext::SendNextContainerName(ReplyBuffer reply) {
  if (names_to_enumerate_.empty()) return ERROR_NO_MORE_ITEMS;
  const ByteView name = AsBytesWithNul(*names_to_enumerate_.begin());
  if (!reply.Holds(name.size())) return reply.SendSize(BufferSizeFor(names_to_enumerate_));
  const CspStatus status = reply.Send(name);
  names_to_enumerate_.erase(names_to_enumerate_.begin());
  return status;
}

CspStatus ProviderContext::SetProvParam(DWORD param, const BYTE* data) {
  switch (param) {
    case PP_CLIENT_HWND:
    case PP_ADMIN_PIN:
      return kCspOk;
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
      if (data != nullptr) return LogIn(reinterpret_cast<const char*>(data));
      OwnSlot().Logout();
      return kCspOk;
    default:
      return NTE_BAD_TYPE;
  }
}

CspStatus ProviderContext::LogIn(std::string_view pin) {
  switch (OwnSlot().Login(CKU_USER, AsBytes(pin))) {
    case CKR_OK:
      return kCspOk;
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return SCARD_E_INVALID_CHV;
    case CKR_PIN_LOCKED:
      OwnSlot().PostNotice(SLOT_EVENT_PIN_LOCKED, 0);
      return SCARD_W_CHV_BLOCKED;
    default:
      return SCARD_W_WRONG_CHV;
  }
}

}  // namespace qx
