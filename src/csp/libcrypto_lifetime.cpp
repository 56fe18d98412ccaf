#include "csp/libcrypto_lifetime.h"

#include <openssl/crypto.h>

#include "platform/windows.h"

namespace qx {
namespace {

// libcrypto cannot free the error queues and random generators of threads that outlive the DLL, nor
// anything that those refer to. So it gets a heap of its own, which is destroyed whole.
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

}  // namespace

bool StartLibcrypto() {
  heap = HeapCreate(0, 0, 0);
  // Its own exit handler would also run at process exit, when its locks may be held for ever.
  return heap != nullptr && CRYPTO_set_mem_functions(Allocate, Reallocate, Free) == 1 &&
         OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

void StopLibcrypto() {
  OPENSSL_cleanup();
  if (heap != nullptr) HeapDestroy(heap);
  heap = nullptr;
}

void ReleaseLibcryptoThread() { OPENSSL_thread_stop(); }

}  // namespace qx
