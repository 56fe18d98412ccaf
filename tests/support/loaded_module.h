// The shipped DLL, loaded the way an application loads it.
#pragma once

#include "platform/cryptoki.h"
#include "platform/windows.h"

namespace qx::test {

inline constexpr const char* kModuleName = "qxcsp_mireth.dll";

class LoadedModule {
 public:
  // Loading is slow, so most tests use this one, which stays until the program ends.
  static const LoadedModule& Shared();

  // Throws when the DLL does not load. No function that starts the module has been called yet.
  LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule() { FreeLibrary(handle_); }

  [[nodiscard]] CK_FUNCTION_LIST* Functions() const { return functions_; }
  [[nodiscard]] AuxFunctionList* Vendor() const { return vendor_; }

  template <typename Function = void>
  [[nodiscard]] Function* Export(const char* name) const {
    return reinterpret_cast<Function*>(GetProcAddress(handle_, name));
  }

 private:
  HMODULE handle_;
  CK_FUNCTION_LIST* functions_ = nullptr;
  AuxFunctionList* vendor_ = nullptr;
};

}  // namespace qx::test
