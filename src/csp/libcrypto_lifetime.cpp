#include "csp/libcrypto_lifetime.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/windows.h"

// It needs the Windows types.
#include <ntsecapi.h>

namespace qx {
namespace {

// libcrypto cannot free the error queues of threads that outlive the DLL, nor anything that those
// refer to. So it gets a heap of its own, which is destroyed whole.
HANDLE heap = nullptr;

void* Allocate(size_t size, const char* /*file*/, int /*line*/) {
  return size != 0 ? HeapAlloc(heap, 0, size) : nullptr;
}

void Free(void* block, const char* /*file*/, int /*line*/) {
  if (block != nullptr) HeapFree(heap, 0, block);
}

void* Reallocate(void* block, size_t size, const char* file, int line) {
  if (block == nullptr) return Allocate(size, file, line);
  if (size != 0) return HeapReAlloc(heap, 0, block, size);
  Free(block, file, line);
  return nullptr;
}

// libcrypto's own generator seeds itself through the default CryptoAPI provider. That may be this
// DLL, whose CPGenRandom would then wait for the very generator that called it. So every random
// byte comes straight from the system.
int DrawFromSystem(unsigned char* out, int length) {
  return length == 0 || (length > 0 && RtlGenRandom(out, static_cast<ULONG>(length))) ? 1 : 0;
}

constexpr RAND_METHOD kSystemGenerator = {.bytes = DrawFromSystem, .status = [] { return 1; }};

}  // namespace

bool StartLibcrypto() {
  heap = HeapCreate(0, 0, 0);
  // Its own exit handler would also run at process exit, when its locks may be held for ever.
  return heap != nullptr && CRYPTO_set_mem_functions(Allocate, Reallocate, Free) == 1 &&
         OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 &&
         RAND_set_rand_method(&kSystemGenerator) == 1;
}

void StopLibcrypto() {
  OPENSSL_cleanup();
  if (heap != nullptr) HeapDestroy(heap);
  heap = nullptr;
}

void ReleaseLibcryptoThread() { OPENSSL_thread_stop(); }

}  // namespace qx
