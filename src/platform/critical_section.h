// A recursive lock for the threads of one process.
#pragma once

#include "platform/windows.h"

namespace qx {

// A thread that owns the section may enter it again, and must leave it as many times as it
// entered. It cannot be copied, since Windows does not allow a CRITICAL_SECTION to be copied or
// moved.
class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  ~CriticalSection() { DeleteCriticalSection(&section_); }

  void Enter() { EnterCriticalSection(&section_); }
  // Returns at once; only a true result obliges the caller to call Leave.
  [[nodiscard]] bool TryEnter() { return TryEnterCriticalSection(&section_) != FALSE; }
  void Leave() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_{};
};

class [[nodiscard]] CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& section) : section_(section) { section_.Enter(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;
  ~CriticalSectionGuard() { section_.Leave(); }

 private:
  CriticalSection& section_;
};

}  // namespace qx
