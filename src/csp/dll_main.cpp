// Loading and unloading. CryptoAPI frees the DLL with its last context, so a host may do both all
// day. All of this runs under the loader lock.

#include "csp/libcrypto_lifetime.h"
#include "pkcs11/library_context.h"
#include "platform/dll_runtime.h"
#include "platform/windows.h"
#include "ui/module_app.h"

namespace qx {
namespace {

// The common controls unregister their window classes when they are unloaded, which sets the
// thread's last error. CryptoAPI frees this DLL, and with it them, after a failed acquisition and
// before it returns, so the caller would read their error in place of ours. They stay for good.
void KeepCommonControls() {
  HMODULE controls = nullptr;
  (void)GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "comctl32.dll", &controls);
}

bool Load(HINSTANCE module) {
  KeepCommonControls();
  return StartLibcrypto() && GetModuleApp().InitInstance(module);
}

void Unload() {
  DestroyLibraryContext();
  GetModuleApp().ExitInstance();
  StopLibcrypto();
}

}  // namespace
}  // namespace qx

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void* process_exiting) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return qx::Load(module) ? TRUE : FALSE;
    case DLL_THREAD_DETACH:
      qx::ReleaseLibcryptoThread();
      qx::ReleaseRuntimeThread();
      break;
    case DLL_PROCESS_DETACH:
      // At process exit the other threads have been killed wherever they stood, so any lock may be
      // held for ever. The system frees everything, and other processes notice by themselves.
      if (process_exiting == nullptr) {
        // The reason of a failed acquisition must outlive the clean-up that follows it.
        const DWORD reason_given = GetLastError();
        qx::Unload();
        SetLastError(reason_given);
      }
      break;
    default:
      break;
  }
  return TRUE;
}
