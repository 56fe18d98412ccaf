#include "support/loaded_module.h"

#include <stdexcept>
#include <string>

namespace qx::test {

const LoadedModule& LoadedModule::Shared() {
  static const auto* const module = new LoadedModule;
  return *module;
}

LoadedModule::LoadedModule() : handle_(LoadLibraryA(kModuleName)) {
  if (handle_ == nullptr) {
    throw std::runtime_error("the DLL did not load: error " + std::to_string(GetLastError()));
  }
  Export<decltype(C_GetFunctionList)>("C_GetFunctionList")(&functions_);
  Export<decltype(Z_EvuZozIdovorodEvod)>("Z_EvuZozIdovorodEvod")(&vendor_);
}

}  // namespace qx::test
