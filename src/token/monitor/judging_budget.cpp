#include "token/monitor/judging_budget.h"

#include <algorithm>

namespace qx {

// Ticks are compared by their distance from now, which stays right when the count wraps.
DWORD JudgingBudget::LeftMs() {
  const DWORD now = GetTickCount();
  const DWORD stretch = 2 * limit_ms_;
  while (!reads_.empty() && now - reads_.front().end >= stretch) reads_.pop_front();
  DWORD spent = 0;
  for (const Read& read : reads_) {
    // Only the part of a read that lies within the stretch counts.
    const DWORD since_begin = std::min(now - read.begin, stretch);
    spent += since_begin - (now - read.end);
  }
  return spent < limit_ms_ ? limit_ms_ - spent : 0;
}

void JudgingBudget::Spend(DWORD begin) {
  reads_.push_back({.begin = begin, .end = GetTickCount()});
}

}  // namespace qx
