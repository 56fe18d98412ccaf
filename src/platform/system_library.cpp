#include "platform/system_library.h"

#include <array>
#include <string>

namespace qx {

SystemLibrary::SystemLibrary(const char* file_name) {
  std::array<char, MAX_PATH> directory{};
  const UINT length = GetSystemDirectoryA(directory.data(), directory.size());
  if (length == 0 || length >= directory.size()) return;
  const std::string path = std::string(directory.data(), length) + '\\' + file_name;
  module_ = LoadLibraryA(path.c_str());
}

SystemLibrary::~SystemLibrary() {
  if (module_ != nullptr) FreeLibrary(module_);
}

}  // namespace qx
