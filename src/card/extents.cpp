#include "card/extents.h"

#include <algorithm>
#include <utility>

namespace qx {

Extents CoalesceExtents(Extents extents) {
  std::ranges::sort(extents, {}, &Extent::offset);
  Extents runs;
  for (const Extent& extent : extents) {
    if (extent.length == 0) continue;
    if (runs.empty() || runs.back().End() < extent.offset) {
      runs.push_back(extent);
    } else {
      runs.back().length = std::max(runs.back().End(), extent.End()) - runs.back().offset;
    }
  }
  return runs;
}

std::optional<size_t> FindFirstFit(Extents taken, size_t area_size, size_t length) {
  size_t candidate = 0;
  for (const Extent& run : CoalesceExtents(std::move(taken))) {
    if (run.offset - candidate >= length) break;
    candidate = run.End();
  }
  if (length > area_size || candidate > area_size - length) return std::nullopt;
  return candidate;
}

}  // namespace qx
