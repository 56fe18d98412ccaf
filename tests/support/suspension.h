// Stops threads of another process for a while, as a debugger, a starved scheduler or paging would.
// It uses only what any program can see of another one: its threads, where they began, its modules
// and its named events.
//
//   Suspension stall(ThreadsOf(peer.Process().Pid()));
//   ...                                   // The peer runs none of its code meanwhile.
//   stall.Resume();
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/unique_handle.h"

namespace qx::test {

// Every thread of the process, at the time of asking.
std::vector<DWORD> ThreadsOf(DWORD pid);

// The thread of a process that has the DLL loaded that takes the other processes' notices. It is
// told by what it does: the event that wakes it stays set while it, and only it, is suspended.
// Each thread that is tried in vain lets the listener take the last notice once more.
std::optional<DWORD> FindNoticeListener(DWORD pid);

class Suspension {
 public:
  // Suspends these threads until Resume, or the end of the object.
  explicit Suspension(const std::vector<DWORD>& thread_ids);
  // All threads of the process, also those that it starts while they are being suspended.
  static Suspension OfProcess(DWORD pid);
  Suspension(Suspension&&) = default;
  Suspension& operator=(Suspension&&) = default;
  ~Suspension() { Resume(); }

  void Resume();
  [[nodiscard]] size_t Count() const { return threads_.size(); }

 private:
  Suspension() = default;
  void Add(DWORD thread_id);

  std::vector<UniqueHandle> threads_;
  std::set<DWORD> ids_;
};

// Ends a suspension after a while.
class TimedSuspension {
 public:
  // As soon as the time is up, from a thread of its own, since what the caller does meanwhile may
  // wait for the suspended threads; or not before End either.
  enum class Resumption { kOnTime, kNotBeforeEnd };

  TimedSuspension(Suspension suspension, std::chrono::milliseconds length,
                  Resumption resumption = Resumption::kOnTime);
  // Waits until the time is up, and gives how long the threads were suspended.
  std::chrono::milliseconds End();

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point resumed_;
  std::chrono::milliseconds length_;
  Suspension suspension_;
  std::jthread timer_;  // Ended early, and the threads resumed, if the object goes first.
};

}  // namespace qx::test
