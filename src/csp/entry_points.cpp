// The functions that CryptoAPI calls in a provider.
#include <openssl/rand.h>

#include <climits>

#include "csp/provider_context.h"
#include "csp/provider_context_table.h"
#include "pkcs11/library_context.h"
#include "platform/scope_exit.h"

namespace qx {
namespace {

// The table belongs to the library context, so handles do not survive its destruction at unload.
ProviderContextTable& Contexts() { return GetLibraryContext().ProviderContexts(); }

// No exception reaches the host. The last error is set when every guard has run, since releasing a
// lock may change it, and after a success it is what it was before the call.
template <typename Body>
BOOL Entry(Body body) noexcept {
  // Taken first, because the body's own system calls may overwrite it.
  const DWORD error_before = GetLastError();
  CspStatus status = kCspOk;
  try {
    status = body();
  } catch (...) {
    status = NTE_FAIL;
  }
  // NTE_BAD_UID, 0x80090001, is negative as a LONG; the cast gives the caller the same bits.
  SetLastError(status == kCspOk ? error_before : static_cast<DWORD>(status));
  return status == kCspOk ? TRUE : FALSE;
}

// Runs work without taking the slot's lock. The shared pointer keeps the context alive until work
// returns, even if it is removed from the table meanwhile. A handle that the table does not know
// fails with NTE_BAD_UID.
template <typename Work>
BOOL WithContext(HCRYPTPROV provider, Work work) {
  return Entry([&] {
    const std::shared_ptr<ProviderContext> context = Contexts().FindContext(provider);
    return context ? work(*context) : NTE_BAD_UID;
  });
}

// Adds the lock of the context's slot around work. By default the token is not checked, so work
// must not count on a fresh view of its objects.
template <typename Work>
BOOL WithLockedContext(HCRYPTPROV provider, Work work, TokenCheck check = TokenCheck::kSkip) {
  return WithContext(provider, [&](ProviderContext& context) {
    return context.WithSlotLocked(check, [&] { return work(context); });
  });
}

// Also brings the slot's objects in line with the token, if there is one.
template <typename Work>
BOOL WithCheckedToken(HCRYPTPROV provider, Work work) {
  return WithLockedContext(provider, work, TokenCheck::kRun);
}

}  // namespace

extern "C" {

// --- Contexts ---

BOOL WINAPI CPAcquireContext(HCRYPTPROV* provider, LPCSTR container, DWORD flags,
                             const void* /*host_functions*/) {
  return Entry([&] {
    // A null result pointer is refused before anything is created. After that, a failed call
    // leaves kFailedProviderHandle behind, not an old handle.
    if (provider == nullptr) return ERROR_INVALID_PARAMETER;
    *provider = kFailedProviderHandle;
    ProviderContextTable& contexts = Contexts();
    const std::shared_ptr<ProviderContext> context = contexts.CreateContext();
    if (!context) return NTE_FAIL;
    // Acquire may fail or throw with the context already in the table. The guard takes it out
    // again on each such path, and is dismissed only once the context is to be kept.
    ScopeExit remove([&] { contexts.RemoveContext(context->ProviderHandle()); });
    // A null name counts as an empty one, since the string_view that Acquire takes cannot be made
    // from null.
    const CspStatus status = context->Acquire(container != nullptr ? container : "", flags);
    if (status != kCspOk) return status;
    remove.Dismiss();
    *provider = context->ProviderHandle();
    return kCspOk;
  });
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV provider, DWORD /*flags*/) {
  return WithCheckedToken(provider, [&](ProviderContext& context) {
    // Session keys go while the slot is still locked. Removing the context here does not destroy
    // it under its own lock, since WithContext still holds a pointer to it.
    context.ReleaseSessionKeys();
    return Contexts().RemoveContext(provider) ? kCspOk : NTE_BAD_UID;
  });
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV provider, DWORD param, BYTE* data, DWORD* length,
                           DWORD flags) {
  // Enumeration enters the context with no slot lock held; the other parameters are handled under
  // the lock, with a token check.
  if (param == PP_ENUMCONTAINERS) {
    return WithContext(provider, [&](ProviderContext& context) {
      return context.EnumerateContainers({data, length}, flags);
    });
  }
  return WithCheckedToken(provider, [&](ProviderContext& context) {
    return context.GetProvParam(param, {data, length}, flags);
  });
}

BOOL WINAPI CPSetProvParam(HCRYPTPROV provider, DWORD param, const BYTE* data, DWORD /*flags*/) {
  return WithCheckedToken(
      provider, [&](ProviderContext& context) { return context.SetProvParam(param, data); });
}

BOOL WINAPI CPGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
  return WithContext(provider, [&](const ProviderContext& /*context*/) {
    if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
    // RAND_bytes takes an int, so a length above INT_MAX is refused before the cast could make it
    // negative.
    const bool filled = length <= INT_MAX && RAND_bytes(buffer, static_cast<int>(length)) == 1;
    return filled ? kCspOk : NTE_FAIL;
  });
}

// --- Hashes and signatures ---

BOOL WINAPI CPCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD /*flags*/,
                         HCRYPTHASH* hash) {
  return WithCheckedToken(
      provider, [&](ProviderContext& context) { return context.CreateHash(algorithm, key, hash); });
}

BOOL WINAPI CPHashData(HCRYPTPROV provider, HCRYPTHASH hash, const BYTE* data, DWORD length,
                       DWORD /*flags*/) {
  return WithCheckedToken(
      provider, [&](ProviderContext& context) { return context.HashData(hash, data, length); });
}

BOOL WINAPI CPHashSessionKey(HCRYPTPROV /*provider*/, HCRYPTHASH /*hash*/, HCRYPTKEY /*key*/,
                             DWORD /*flags*/) {
  // No handle is looked up, so even an unknown provider gets E_NOTIMPL.
  return Entry([] { return E_NOTIMPL; });
}

BOOL WINAPI CPGetHashParam(HCRYPTPROV provider, HCRYPTHASH hash, DWORD param, BYTE* data,
                           DWORD* length, DWORD /*flags*/) {
  // The slot is locked but the token is not checked, as in the calls that set a hash parameter or
  // destroy a hash.
  return WithLockedContext(provider, [&](ProviderContext& context) {
    return context.GetHashParam(hash, param, {data, length});
  });
}

BOOL WINAPI CPSetHashParam(HCRYPTPROV provider, HCRYPTHASH hash, DWORD param, const BYTE* data,
                           DWORD /*flags*/) {
  return WithLockedContext(
      provider, [&](ProviderContext& context) { return context.SetHashParam(hash, param, data); });
}

BOOL WINAPI CPDestroyHash(HCRYPTPROV provider, HCRYPTHASH hash) {
  return WithLockedContext(provider,
                           [&](ProviderContext& context) { return context.DestroyHash(hash); });
}

BOOL WINAPI CPSignHash(HCRYPTPROV provider, HCRYPTHASH hash, DWORD key_spec,
                       LPCWSTR /*description*/, DWORD flags, BYTE* signature, DWORD* length) {
  return WithCheckedToken(provider, [&](ProviderContext& context) {
    return context.SignHash(hash, key_spec, flags, {signature, length});
  });
}

BOOL WINAPI CPVerifySignature(HCRYPTPROV provider, HCRYPTHASH hash, const BYTE* signature,
                              DWORD length, HCRYPTKEY public_key, LPCWSTR /*description*/,
                              DWORD /*flags*/) {
  // Unlike signing, this runs without a token check, so the slot's objects are not brought in line
  // first.
  return WithLockedContext(provider, [&](ProviderContext& context) {
    return context.VerifySignature(hash, signature, length, public_key);
  });
}

// --- Keys ---

BOOL WINAPI CPGenKey(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key) {
  // The upper 16 bits of flags are the key length: 0x00800000 asks for 128 bits, and 0 there
  // leaves the default.
  return WithCheckedToken(
      provider, [&](ProviderContext& context) { return context.GenKey(algorithm, flags, key); });
}

BOOL WINAPI CPDeriveKey(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTHASH base, DWORD flags,
                        HCRYPTKEY* key) {
  // Deriving reads the value of base, which closes that hash to further data.
  return WithCheckedToken(provider, [&](ProviderContext& context) {
    return context.DeriveKey(algorithm, base, flags, key);
  });
}

BOOL WINAPI CPDestroyKey(HCRYPTPROV provider, HCRYPTKEY key) {
  return WithCheckedToken(provider,
                          [&](ProviderContext& context) { return context.DestroyKey(key); });
}

BOOL WINAPI CPGetUserKey(HCRYPTPROV provider, DWORD key_spec, HCRYPTKEY* key) {
  return WithCheckedToken(
      provider, [&](const ProviderContext& context) { return context.GetUserKey(key_spec, key); });
}

BOOL WINAPI CPGetKeyParam(HCRYPTPROV provider, HCRYPTKEY key, DWORD param, BYTE* data,
                          DWORD* length, DWORD /*flags*/) {
  return WithCheckedToken(provider, [&](ProviderContext& context) {
    return context.GetKeyParam(key, param, {data, length});
  });
}

BOOL WINAPI CPSetKeyParam(HCRYPTPROV provider, HCRYPTKEY key, DWORD param, const BYTE* data,
                          DWORD /*flags*/) {
  return WithCheckedToken(
      provider, [&](ProviderContext& context) { return context.SetKeyParam(key, param, data); });
}

BOOL WINAPI CPImportKey(HCRYPTPROV provider, const BYTE* blob, DWORD length,
                        HCRYPTKEY /*unwrapping_key*/, DWORD /*flags*/, HCRYPTKEY* key) {
  // The only key call that enters the context without the slot lock, so ImportKey cannot assume
  // that it is held. The unwrapping key and the flags are ignored.
  return WithContext(
      provider, [&](ProviderContext& context) { return context.ImportKey(blob, length, key); });
}

BOOL WINAPI CPExportKey(HCRYPTPROV provider, HCRYPTKEY key, HCRYPTKEY wrapping_key, DWORD blob_type,
                        DWORD flags, BYTE* blob, DWORD* length) {
  return WithCheckedToken(provider, [&](ProviderContext& context) {
    return context.ExportKey(key, wrapping_key, blob_type, flags, {blob, length});
  });
}

// --- Ciphers ---

BOOL WINAPI CPEncrypt(HCRYPTPROV provider, HCRYPTKEY key, HCRYPTHASH /*hash*/, BOOL final,
                      DWORD /*flags*/, BYTE* data, DWORD* length, DWORD capacity) {
  return WithCheckedToken(provider, [&](ProviderContext& context) {
    // Any nonzero BOOL counts as final. The hash handle is ignored, so the data is not hashed on
    // the way; that takes a separate CPHashData.
    return context.Encrypt(key, final != FALSE, data, length, capacity);
  });
}

BOOL WINAPI CPDecrypt(HCRYPTPROV provider, HCRYPTKEY key, HCRYPTHASH /*hash*/, BOOL final,
                      DWORD /*flags*/, BYTE* data, DWORD* length) {
  // There is no capacity argument as in CPEncrypt, since decrypting in place needs no more room
  // than the input.
  return WithCheckedToken(provider, [&](ProviderContext& context) {
    return context.Decrypt(key, final != FALSE, data, length);
  });
}

}  // extern "C"
}  // namespace qx
