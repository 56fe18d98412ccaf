// Loading and unloading. CryptoAPI frees the DLL with its last context, so a host may do both all
// day. All of this runs under the loader lock.

#include <openssl/crypto.h>

#include "pkcs11/library_context.h"
#include "platform/windows.h"

namespace qx {
namespace {

// libcrypto's own exit handler would run at process exit too.
bool Load() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1; }

void Unload() {
  DestroyLibraryContext();
  OPENSSL_cleanup();
}

}  // namespace
}  // namespace qx

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, void* process_exiting) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return qx::Load() ? TRUE : FALSE;
    case DLL_THREAD_DETACH:
      OPENSSL_thread_stop();
      break;
    case DLL_PROCESS_DETACH:
      // At process exit the other threads have been killed wherever they stood, so any lock may be
      // held for ever. The system frees everything, and the other processes notice that we are
      // gone.
      if (process_exiting == nullptr) qx::Unload();
      break;
    default:
      break;
  }
  return TRUE;
}
