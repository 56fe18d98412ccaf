// Stops one thread of this process for a while, as a debugger, a full page file or an overloaded
// machine would, so that a test can make a process slow to take the notices of the others:
//
//   const size_t before = ThreadsBegun().size();
//   EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
//   std::optional<ThreadStall> stall;
//   stall.emplace(ModuleListener(ThreadsBegunSince(before)));  // Until stall.reset().
//
// Every thread is recorded as it begins, in that order, before it runs any code of its own.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/unique_handle.h"

namespace qx::test {

// The threads of this process that are still running, in the order in which they began.
[[nodiscard]] std::vector<DWORD> ThreadsBegun();
// Those of them that began after the first `count` that ever began.
[[nodiscard]] std::vector<DWORD> ThreadsBegunSince(size_t count);

// The module's thread that hears the other processes, among those that the first C_Initialize of
// the process began: the module starts one follower for each of its four slots, and then it. Zero
// when there are too few.
[[nodiscard]] DWORD ModuleListener(const std::vector<DWORD>& begun_by_initialize);

// Suspends the thread for its lifetime.
class ThreadStall {
 public:
  explicit ThreadStall(DWORD thread_id);
  ThreadStall(const ThreadStall&) = delete;
  ThreadStall& operator=(const ThreadStall&) = delete;
  ~ThreadStall();

 private:
  UniqueHandle thread_;
};

}  // namespace qx::test
