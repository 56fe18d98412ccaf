// An application of CryptoAPI. The functions work with any provider. Those that return a LONG give
// the last error, or 0, and leave the judgement to the test; the others fail it on a refusal.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "platform/crypto_api.h"
#include "simulator/chip/factory.h"
#include "support/loaded_module.h"
#include "support/templates.h"

namespace qx::test {

inline constexpr LONG kOk = ERROR_SUCCESS;

// EXPECT_EQ(ErrorOf(CryptGenKey(...)), NTE_BAD_ALGID). A failure without a reason gives -1.
LONG ErrorOf(BOOL succeeded);

template <auto Release>
class CryptHandle {
 public:
  CryptHandle() = default;
  CryptHandle(CryptHandle&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  CryptHandle& operator=(CryptHandle other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~CryptHandle() {
    if (handle_ != 0) Release(handle_);
  }

  operator ULONG_PTR() const { return handle_; }
  // For the call that makes the handle.
  ULONG_PTR* Out() {
    *this = CryptHandle();
    return &handle_;
  }

 private:
  ULONG_PTR handle_ = 0;
};

inline BOOL ReleaseContext(HCRYPTPROV provider) { return CryptReleaseContext(provider, 0); }
inline BOOL DestroyKey(HCRYPTKEY key) { return CryptDestroyKey(key); }
inline BOOL DestroyHash(HCRYPTHASH hash) { return CryptDestroyHash(hash); }

using ContextHandle = CryptHandle<ReleaseContext>;
using KeyHandle = CryptHandle<DestroyKey>;
using HashHandle = CryptHandle<DestroyHash>;

// Enters our provider into the registry of this Wine prefix.
void RegisterProvider();

// Our provider. Without CRYPT_SILENT a call may open a dialog and wait for it.
[[nodiscard]] LONG TryAcquire(const char* container, DWORD flags = CRYPT_SILENT,
                              ContextHandle* context = nullptr);
ContextHandle Acquire(const char* container, DWORD flags = CRYPT_SILENT);
// The system's own RSA provider, without a container.
ContextHandle AcquireSoftwareProvider();
// A null PIN logs out.
[[nodiscard]] LONG GivePin(HCRYPTPROV provider, const char* pin = sim::kUserPin.data());

// The two calls of a length query, for functions whose last arguments are a buffer and its length.
template <typename Call>
[[nodiscard]] LONG TryFetch(Call call, Bytes* answer = nullptr) {
  DWORD length = 0;
  if (const LONG error = ErrorOf(call(nullptr, &length)); error != kOk) return error;
  Bytes buffer(length + 1);  // Never a null pointer.
  if (const LONG error = ErrorOf(call(buffer.data(), &length)); error != kOk) return error;
  buffer.resize(length);
  if (answer != nullptr) *answer = buffer;
  return kOk;
}

template <typename Call>
Bytes Fetch(Call call) {
  Bytes answer;
  EXPECT_EQ(TryFetch(call, &answer), kOk);
  return answer;
}

[[nodiscard]] LONG TryProvParam(HCRYPTPROV provider, DWORD param, Bytes* value = nullptr);
[[nodiscard]] std::string ContainerNameOf(HCRYPTPROV provider);
[[nodiscard]] std::vector<std::string> EnumerateContainers(HCRYPTPROV provider);

HashHandle HashOf(HCRYPTPROV provider, ByteView data, ALG_ID algorithm = CALG_SHA1);
[[nodiscard]] Bytes HashValue(HCRYPTHASH hash);
// Signatures are in CryptoAPI's byte order.
[[nodiscard]] LONG TrySignHash(HCRYPTHASH hash, DWORD key_spec, Bytes* signature = nullptr,
                               DWORD flags = 0);
// Whether libcrypto accepts a signature by that key of the container as one by `key`.
[[nodiscard]] bool ContainerSignsAs(HCRYPTPROV provider, DWORD key_spec, const RsaKey& key);

[[nodiscard]] Bytes PublicKeyBlob(const RsaKey& key, ALG_ID algorithm = CALG_RSA_KEYX);
[[nodiscard]] Bytes PrivateKeyBlob(const RsaKey& key, ALG_ID algorithm = CALG_RSA_KEYX);
[[nodiscard]] LONG TryImport(HCRYPTPROV provider, ByteView blob, KeyHandle* key = nullptr,
                             HCRYPTKEY unwrapping_key = 0);
KeyHandle Import(HCRYPTPROV provider, ByteView blob, HCRYPTKEY unwrapping_key = 0);
[[nodiscard]] Bytes Export(HCRYPTKEY key, DWORD blob_type, HCRYPTKEY wrapping_key = 0);
KeyHandle GenKey(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags = 0);
KeyHandle UserKey(HCRYPTPROV provider, DWORD key_spec);

[[nodiscard]] LONG TryKeyParam(HCRYPTKEY key, DWORD param, Bytes* value = nullptr);
[[nodiscard]] Bytes KeyParam(HCRYPTKEY key, DWORD param);
[[nodiscard]] DWORD KeyNumber(HCRYPTKEY key, DWORD param);
[[nodiscard]] LONG SetKeyParam(HCRYPTKEY key, DWORD param, ByteView value);

// One piece of a message.
[[nodiscard]] Bytes EncryptPiece(HCRYPTKEY key, ByteView data, bool final = true);
[[nodiscard]] Bytes DecryptPiece(HCRYPTKEY key, ByteView data, bool final = true);

// Calls a CP function of the DLL itself, for the arguments and handles that CryptoAPI would not let
// through. The arguments are numbers and pointers.
template <typename... Arguments>
[[nodiscard]] LONG CallProvider(const char* function, Arguments... arguments) {
  using Function = BOOL WINAPI(Arguments...);
  return ErrorOf(LoadedModule::Shared().Export<Function>(function)(arguments...));
}

}  // namespace qx::test
