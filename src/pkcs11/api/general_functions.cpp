// Initialising, finalising and describing the module.

#include "pkcs11/api/entry_frame.h"
#include "platform/edition_profile.h"

namespace qx {
extern "C" {

CK_RV C_Initialize(CK_VOID_PTR args) {
  return WithContext(Needs::kNothing, [&](LibraryContext& context) {
    return context.InitState().AddInitialization(static_cast<const CK_C_INITIALIZE_ARGS*>(args),
                                                 context.Slots());
  });
}

// Sessions and logins stay as they are: the provider, or another part of the host, may be using the
// token.
CK_RV C_Finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  return WithContext(Needs::kNothing, [](LibraryContext& context) {
    return context.InitState().RemoveInitialization(context.Slots());
  });
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  return WithContext(Needs::kInitialized, [&](LibraryContext& /*context*/) {
    *info = {.cryptokiVersion = {2, 11},
             .flags = 0,
             .libraryVersion = {QX_VERSION_MAJOR, QX_VERSION_MINOR}};
    CopyBlankPadded(info->manufacturerID, kEdition.manufacturer);
    CopyBlankPadded(info->libraryDescription, kEdition.library_description);
    return CKR_OK;
  });
}

}  // extern "C"
}  // namespace qx
