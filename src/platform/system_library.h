// A system DLL loaded at run time, for functions that older versions of Windows lack.
//
// Loading and looking up take the loader lock. A thread that is waited for at unload must do
// neither: look its functions up before starting it.
#pragma once

#include "platform/windows.h"

namespace qx {

class SystemLibrary {
 public:
  // Looks in the system directory only, never beside the host program.
  explicit SystemLibrary(const char* file_name);
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;
  ~SystemLibrary();

  // For example Find<decltype(GetComputerNameExA)>("GetComputerNameExA"). Null when the library or
  // the function is missing.
  template <typename Function>
  [[nodiscard]] Function* Find(const char* name) const {
    if (module_ == nullptr) return nullptr;
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

  // Leaves the library loaded for the life of the process, so that what was found stays valid.
  void KeepLoaded() { module_ = nullptr; }

 private:
  HMODULE module_ = nullptr;
};

}  // namespace qx
