// Named memory backed by the page file, mapped whole. Names are full names, prefix included.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/unique_handle.h"

namespace qx {

class FileMapping {
 public:
  // The memory is zeroed. Fails when the name is taken.
  [[nodiscard]] static std::optional<FileMapping> Create(const std::string& name, uint32_t size);
  [[nodiscard]] static std::optional<FileMapping> Open(const std::string& name);
  // The same, and on failure whether that was because nobody has created the memory.
  [[nodiscard]] static std::optional<FileMapping> Open(const std::string& name, bool& absent);

  // What the system has really mapped: whole pages, at least one.
  [[nodiscard]] MutableByteView View() const { return {view_.get(), size_}; }

 private:
  struct Unmapper {
    void operator()(const uint8_t* view) const { UnmapViewOfFile(view); }
  };

  FileMapping() = default;
  static std::optional<FileMapping> Map(UniqueHandle handle);

  UniqueHandle handle_;  // Keeps the name in existence.
  std::unique_ptr<uint8_t, Unmapper> view_;
  size_t size_ = 0;
};

}  // namespace qx
