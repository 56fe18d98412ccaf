#include "csp/caller_memory.h"

#include "platform/windows.h"

namespace qx {
namespace {

bool IsReadable(const MEMORY_BASIC_INFORMATION& region) {
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return region.State == MEM_COMMIT && (region.Protect & kReadable) != 0 &&
         (region.Protect & PAGE_GUARD) == 0;
}

}  // namespace

// Asks the system instead of touching the memory, which could use up a stack's guard page.
std::optional<ByteView> ReadableBytes(const uint8_t* start, size_t size) {
  for (size_t checked = 0; checked < size;) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(start + checked, &region, sizeof region) == 0 || !IsReadable(region)) {
      return std::nullopt;
    }
    const auto* region_end = static_cast<const uint8_t*>(region.BaseAddress) + region.RegionSize;
    checked = static_cast<size_t>(region_end - start);
  }
  return ByteView(start, size);
}

}  // namespace qx
