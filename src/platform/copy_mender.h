// Brings the copies of a shared block alike again where a push of this process did not reach them
// all, as when the session list could not be had or another session's copy could not be mapped.
//
// One thread does it for the whole process, a while after each failure and until it succeeds. It
// takes nothing but a block's own mutex, which it gives up waiting for after a moment and tries
// again later, so it never waits for a slot, never reads a card and never holds up a writer. The
// process has at most one mender at a time; without one, a block that fell behind waits for its
// next writer.
//
// Start and Stop are for the owner, one thread at a time; Stop is safe under the loader lock.
// Enlist and Dismiss may be called by any thread, Enlist while it holds the block's lock.
#pragma once

#include <atomic>
#include <vector>

#include "platform/critical_section.h"
#include "platform/simple_event.h"
#include "platform/worker_thread.h"

namespace qx {

class SharedBlock;

class CopyMender {
 public:
  // How long the thread lets a failed push rest before it tries again.
  static constexpr DWORD kRetryPauseMs = 100;

  // Becomes the process's mender.
  CopyMender();
  CopyMender(const CopyMender&) = delete;
  CopyMender& operator=(const CopyMender&) = delete;
  ~CopyMender();

  [[nodiscard]] bool Start();
  void Stop();

  // For the block: its copies differ, and it will say so in Mend when they no longer do.
  static void Enlist(SharedBlock& block);
  // For the block, as it detaches: once this returns, the thread does not touch it again.
  static void Dismiss(const SharedBlock& block);

 private:
  void Run();
  void Add(SharedBlock& block);
  void Remove(const SharedBlock& block);
  // Takes the blocks one at a time, and lets go of the list while it mends one.
  void MendAll();

  static inline constinit std::atomic<CopyMender*> current_ = nullptr;

  CriticalSection lock_;  // Guards the two below. Held alone, and only for a moment.
  std::vector<SharedBlock*> blocks_;
  const SharedBlock* mending_ = nullptr;
  SimpleEvent wake_;
  WorkerThread thread_;
};

}  // namespace qx
