// Runs of bytes within a data area. No state, no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace qx {

struct Extent {
  size_t offset = 0;
  size_t length = 0;

  [[nodiscard]] size_t End() const { return offset + length; }
  [[nodiscard]] bool Overlaps(const Extent& other) const {
    return offset < other.End() && other.offset < End();
  }
  // The part of an area's bytes that this extent, which must lie within them, covers.
  template <typename View>
  [[nodiscard]] View In(View area) const {
    return area.subspan(offset, length);
  }
  bool operator==(const Extent&) const = default;
};

using Extents = std::vector<Extent>;

// The same bytes in ascending order, with extents that touch or overlap merged and empty ones gone.
[[nodiscard]] Extents CoalesceExtents(Extents extents);

// The lowest offset at which `length` bytes fit between the `taken` ones.
[[nodiscard]] std::optional<size_t> FindFirstFit(Extents taken, size_t area_size, size_t length);

}  // namespace qx
