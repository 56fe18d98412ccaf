#include "platform/file_mapping.h"

#include <utility>

#include "platform/shared_security.h"

namespace qx {

std::optional<FileMapping> FileMapping::Create(const std::string& name, uint32_t size) {
  SharedSecurity security;
  UniqueHandle handle(CreateFileMappingA(INVALID_HANDLE_VALUE, security.Attributes(),
                                         PAGE_READWRITE, 0, size, name.c_str()));
  if (GetLastError() == ERROR_ALREADY_EXISTS) return std::nullopt;
  return Map(std::move(handle));
}

std::optional<FileMapping> FileMapping::Open(const std::string& name) {
  bool absent = false;
  return Open(name, absent);
}

std::optional<FileMapping> FileMapping::Open(const std::string& name, bool& absent) {
  // Not inheritable: a child of the host would keep the memory, and its stale contents, alive.
  UniqueHandle handle(OpenFileMappingA(kMappingRights, FALSE, name.c_str()));
  // A session without a name space of its own has no memory either.
  const DWORD error = GetLastError();
  absent = !handle && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
  return Map(std::move(handle));
}

std::optional<FileMapping> FileMapping::Map(UniqueHandle handle) {
  if (!handle) return std::nullopt;
  FileMapping mapping;
  mapping.view_.reset(static_cast<uint8_t*>(MapViewOfFile(handle.Get(), kMappingRights, 0, 0, 0)));
  MEMORY_BASIC_INFORMATION region{};
  if (!mapping.view_ || VirtualQuery(mapping.view_.get(), &region, sizeof region) == 0 ||
      region.State != MEM_COMMIT) {
    return std::nullopt;
  }
  mapping.size_ = region.RegionSize;
  mapping.handle_ = std::move(handle);
  return mapping;
}

}  // namespace qx
