// Generating, wrapping and unwrapping keys.

#include "pkcs11/api/caller_arrays.h"
#include "pkcs11/api/entry_frame.h"
#include "pkcs11/key_wrapping.h"

namespace qx {
namespace {

// Checks the caller's mechanism, templates and output pointers under the slot's mutex, then passes
// key generation to the slot and wrapping to the key wrapping functions. The steps joined here
// refuse a read-only session before the mutex is taken and refresh the slot's objects after it.
// Each body checks its pointers last, so a failed step is reported ahead of a bad argument.
constexpr Needs kKeyNeeds = Needs::kInitialized | Needs::kReadWrite | Needs::kFreshObjects;

}  // namespace

extern "C" {

CK_RV C_GenerateKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR first,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  return WithLockedSession(handle, [&](Session& session, Slot& slot) {
    // A null template with a count of zero is valid and yields an empty one. Only an unusable
    // pointer and count give nothing.
    const auto entries = CallerTemplate(first, count);
    if (mechanism == nullptr || !entries || key == nullptr) return CKR_ARGUMENTS_BAD;
    return slot.GenerateKey(mechanism->mechanism, *entries, *key, session.AsRequester());
  });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                        CK_ATTRIBUTE_PTR public_first, CK_ULONG public_count,
                        CK_ATTRIBUTE_PTR private_first, CK_ULONG private_count,
                        CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key) {
  // The frame checks kUser before it refreshes the objects, so a caller who is not logged in is
  // refused without that work.
  return WithLockedSession(handle, kKeyNeeds | Needs::kUser, [&](Session& session, Slot& slot) {
    const auto public_entries = CallerTemplate(public_first, public_count);
    const auto private_entries = CallerTemplate(private_first, private_count);
    if (mechanism == nullptr || !public_entries || !private_entries || public_key == nullptr ||
        private_key == nullptr) {
      return CKR_ARGUMENTS_BAD;
    }
    KeyPairHandles pair;
    // The handles come back through a local pair, and both are copied out whether or not `rv` is
    // CKR_OK. Callers must go by the return code, not by the handles.
    const CK_RV rv = slot.GenerateKeyPair(mechanism->mechanism, *public_entries, *private_entries,
                                          pair, session.AsRequester());
    *public_key = pair.public_key;
    *private_key = pair.private_key;
    return rv;
  });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key,
                CK_OBJECT_HANDLE key, CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
  return WithLockedSession(handle, kKeyNeeds, [&](Session& session) {
    // `out` is not tested, because in PKCS#11 a null buffer asks for the length alone.
    // `out_length` is dereferenced below, so it must be there.
    if (mechanism == nullptr || out_length == nullptr) return CKR_ARGUMENTS_BAD;
    return WrapKey(session, *mechanism, wrapping_key, key, out, *out_length);
  });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                  CK_OBJECT_HANDLE unwrapping_key, CK_BYTE_PTR in, CK_ULONG length,
                  CK_ATTRIBUTE_PTR first, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  return WithLockedSession(handle, kKeyNeeds, [&](Session& session) {
    // Zero length passes as an empty span, even without a pointer, so an empty blob is left for
    // UnwrapKey to judge.
    const auto wrapped = CallerArray(in, length);
    const auto entries = CallerTemplate(first, count);
    if (mechanism == nullptr || !wrapped || !entries || key == nullptr) return CKR_ARGUMENTS_BAD;
    return UnwrapKey(session, *mechanism, unwrapping_key, *wrapped, *entries, *key);
  });
}

}  // extern "C"
}  // namespace qx
