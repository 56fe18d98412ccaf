#include "platform/shared_security.h"

namespace qx {
namespace {

constexpr SID kEveryone = {SID_REVISION, 1, {SECURITY_WORLD_SID_AUTHORITY}, {SECURITY_WORLD_RID}};
constexpr SID kLowIntegrity = {
    SID_REVISION, 1, {SECURITY_MANDATORY_LABEL_AUTHORITY}, {SECURITY_MANDATORY_LOW_RID}};

}  // namespace

SharedSecurity::SharedSecurity(OsInfo os, Label label) {
  if (os.IsWin9x()) return;
  dacl_ = MakeAcl(ACCESS_ALLOWED_ACE_TYPE,
                  READ_CONTROL | kMutexRights | kEventRights | kMappingRights, kEveryone);
  if (InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) == FALSE ||
      SetSecurityDescriptorDacl(&descriptor_, TRUE, &dacl_.header, FALSE) == FALSE) {
    return;
  }
  if (label == Label::kLowIntegrity && os.IsVistaOrLater()) {
    // "S:(ML;;NW;;;LW)", built by hand so that no library has to be loaded for it.
    sacl_ =
        MakeAcl(SYSTEM_MANDATORY_LABEL_ACE_TYPE, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, kLowIntegrity);
    SetSecurityDescriptorSacl(&descriptor_, TRUE, &sacl_.header, FALSE);
  }
  attributes_ = {sizeof attributes_, &descriptor_, FALSE};
}

SharedSecurity::SingleEntryAcl SharedSecurity::MakeAcl(BYTE entry_type, ACCESS_MASK mask,
                                                       const SID& sid) {
  static_assert(sizeof(SingleEntryAcl) == 28);
  return {
      .header = {ACL_REVISION, 0, sizeof(SingleEntryAcl), 1, 0},
      .entry = {entry_type, 0, sizeof(SingleEntryAcl) - sizeof(ACL)},
      .mask = mask,
      .sid = sid,
  };
}

}  // namespace qx
