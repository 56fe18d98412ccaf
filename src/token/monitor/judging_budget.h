// The time that the monitor may spend reading the customer codes of arriving tokens: at most one
// limit in any stretch of twice that, counted over the reads themselves, however quickly each ends.
// A change in another reader waits behind those reads, so this bounds how long it waits.
//
// For the monitor thread alone.
#pragma once

#include <deque>

#include "platform/windows.h"

namespace qx {

class JudgingBudget {
 public:
  explicit JudgingBudget(DWORD limit_ms) : limit_ms_(limit_ms) {}

  // How long the next read may take, from now: 0 once the budget is spent.
  [[nodiscard]] DWORD LeftMs();
  // A read that began at the tick `begin` has ended now.
  void Spend(DWORD begin);

 private:
  struct Read {
    DWORD begin;
    DWORD end;
  };

  DWORD limit_ms_;
  std::deque<Read> reads_;  // Those that ended within the last stretch, oldest first.
};

}  // namespace qx
