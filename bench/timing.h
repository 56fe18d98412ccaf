// Timing on a machine that is busy with other things.
#pragma once

#include <functional>

#include "bench/table.h"

namespace qx::bench {

using Work = std::function<void()>;

inline constexpr size_t kFewestSamples = 21;

// The time of `first` over that of `second`. They run in pairs, taking turns to lead, so that both
// meet the same load. The result is the median over the pairs, which an interruption does not move.
Ratio TimeRatio(const Work& first, const Work& second, size_t fewest_pairs = kFewestSamples);

// The median of many runs.
double Microseconds(const Work& work);

}  // namespace qx::bench
