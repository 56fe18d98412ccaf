/*
 * Runs work repeatedly and reduces the times to a median. Sample makes the runs and sorts the
 * results; TimeRatio and Microseconds tell it what to measure and read the middle of what it
 * returns, so both rely on the order and on at least one sample.
 */
#include "bench/timing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace qx::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kTimePerFigure{2};

double MicrosecondsOfOneRun(const Work& work) {
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Sorted. `take` is given the number of the sample.
std::vector<double> Sample(size_t fewest, const std::function<double(size_t)>& take) {
  take(0);  // Fills the caches, the emulator's among them.
  std::vector<double> samples;
  const Clock::time_point end = Clock::now() + kTimePerFigure;
  // Both conditions must be met: slow work goes on past two seconds to reach the count, fast work
  // past the count to fill the time.
  while (samples.size() < fewest || Clock::now() < end) {
    samples.push_back(take(samples.size()));
  }
  std::ranges::sort(samples);
  return samples;
}

}  // namespace

Ratio TimeRatio(const Work& first, const Work& second, size_t fewest_pairs) {
  const std::vector<double> ratios = Sample(fewest_pairs, [&](size_t number) {
    const bool first_leads = number % 2 == 0;
    const double leader = MicrosecondsOfOneRun(first_leads ? first : second);
    const double follower = MicrosecondsOfOneRun(first_leads ? second : first);
    return first_leads ? leader / follower : follower / leader;
  });
  // The number of samples below the true median has a standard deviation of sqrt(n) / 2.
  const size_t middle = ratios.size() / 2;
  // Two standard deviations are sqrt(n) places to each side. For 21 ratios the middle is 10 and
  // the reach 5, so the range is from index 5 to 15. The second limit keeps the indexes inside a
  // small sample.
  const size_t reach =
      std::min<size_t>(std::lround(std::sqrt(ratios.size())), (ratios.size() - 1) / 2);
  return {.value = ratios[middle], .low = ratios[middle - reach], .high = ratios[middle + reach]};
}

double Microseconds(const Work& work) {
  const std::vector<double> times =
      Sample(kFewestSamples, [&](size_t) { return MicrosecondsOfOneRun(work); });
  return times[times.size() / 2];
}

}  // namespace qx::bench
