// Named shared memory with a mutex of its own and a sequence number that every writer raises.
//
// Since Vista each logon session has its own copy of the memory. The one mutex guards them all, and
// they are kept in step by copying. Readers and writers of Data() hold the lock. A writer first
// brings this session's copy to the newest of all (CatchUp), changes it, and pushes it over the
// others (Publish) before it lets go. So whenever the lock is free the copies are the same, unless
// a push could not reach one of them; then the newest copy has the highest sequence, no writer
// builds on an older one, and the process's CopyMender pushes again until they are the same. A
// writer that dies in the middle leaves the mutex abandoned, and whoever takes it next first brings
// every copy to the newest. Where the newest went with the writer, a copy that it cut short is as
// good as its own writes would have been: it changed the same bytes in the same order. Attaching
// and closing must not overlap with other calls.
//
// Other programs can write the memory: check the size of Data() and everything read from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/file_mapping.h"
#include "platform/named_mutex.h"
#include "platform/os_info.h"
#include "platform/platform_result.h"
#include "platform/terminal_services.h"

namespace qx {

// At the start of the memory, before the data.
struct SharedBlockHeader {
  uint32_t data_size;
  uint32_t sequence;
};
static_assert(sizeof(SharedBlockHeader) == 8);

class SharedBlock {
 public:
  enum class Direction : uint8_t { kPush, kPull };

  SharedBlock() : SharedBlock(OsInfo::Current(), TerminalServices::System()) {}
  SharedBlock(OsInfo os, const TerminalServices& sessions) : os_(os), sessions_(sessions) {}
  // The CopyMender's list holds the block's address, so a block is never copied or moved, and one
  // that goes away leaves the list first, as Close does.
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  ~SharedBlock() { Close(); }

  // The data bytes that the block's writers change last, such as a count that follows the entries
  // that it counts. Copies to other sessions write them last too. Set before attaching.
  void CopyLast(size_t offset, size_t size) { last_field_ = {offset, size}; }

  // Attaches to this session's copy, which keeps its own size, or else creates it with the contents
  // of another session's copy, or zeroed. `reset_sequence` sets an existing copy's sequence to 0,
  // and every other copy's with it.
  // kBadArgument or kUnavailable on failure. An attached block stays as it is.
  [[nodiscard]] PlatformResult Create(std::string_view name, size_t data_size, bool reset_sequence);
  // The same, but never creates.
  [[nodiscard]] PlatformResult Open(std::string_view name, bool reset_sequence);
  // A copy and its contents go with the last process that closes it. Once this returns, the
  // CopyMender does not touch the block again.
  void Close();
  [[nodiscard]] bool IsAttached() const { return mapping_.has_value(); }

  // Recursive. kUnavailable on any failure. Taking it over from a dead owner brings every copy to
  // the newest.
  [[nodiscard]] PlatformResult Lock(WaitLimit limit = {});
  void Unlock() { mutex_.Unlock(); }

  // Never reaches beyond what is mapped. Empty while detached.
  [[nodiscard]] MutableByteView Data() { return data_; }
  [[nodiscard]] ByteView Data() const { return data_; }

  // May be read without the lock. 0 while detached.
  [[nodiscard]] uint32_t Sequence() const;
  // Marks a change in this session's copy only, as a push that failed leaves it. The caller holds
  // the lock. Writers call Publish.
  void RaiseSequence();

  // For a writer, before it reads what it is going to change: brings this copy to the newest one.
  // kFailed when some copy could not be looked at, which may be newer; this copy is then the newest
  // of the others. The caller holds the lock.
  PlatformResult CatchUp();
  // Raises the sequence and pushes the block to the other sessions. kOk when every copy is alike
  // afterwards; otherwise the CopyMender pushes again until they are. The caller holds the lock,
  // and keeps it until this returns.
  PlatformResult Publish();

  // Pushes this copy over all others, or pulls the newest other one if that is newer. kOk when
  // every other copy could be reached; a copy of another size holds something else and does not
  // count. The caller holds the lock.
  PlatformResult Replicate(Direction direction);
  // Brings every copy, this one included, to the one with the highest sequence. Takes the lock.
  // Either may fail as TerminalServices::ListSessions does, or with kFailed when a copy could not
  // be reached; the CopyMender then tries again.
  PlatformResult SyncFromNewestSession();

  // For the CopyMender: brings every copy to the newest, unless the lock is not to be had within a
  // moment. Whether the copies are alike now.
  [[nodiscard]] bool Mend(HANDLE give_up);

 private:
  struct Field {
    size_t offset = 0;
    size_t size = 0;
  };

  PlatformResult Attach(std::string_view name, std::optional<uint32_t> size_if_new,
                        bool reset_sequence);
  bool MapOwnCopy(std::optional<uint32_t> size_if_new, bool reset_sequence);
  // The caller holds the lock.
  PlatformResult SyncCopies();
  // Tells the CopyMender whether the copies differ after a push or a sync.
  void NoteReach(PlatformResult reached);
  bool CopyBlock(const FileMapping& from, const FileMapping& to) const;
  [[nodiscard]] std::string MappingName(std::optional<uint32_t> session_id) const;
  // kFailed when a copy that exists could not be opened or mapped: `copies` then lacks it.
  [[nodiscard]] PlatformResult OpenCopies(bool with_own, std::vector<FileMapping>& copies) const;

  OsInfo os_;
  const TerminalServices& sessions_;
  Field last_field_;
  NamedMutex mutex_;
  std::string name_;
  std::optional<FileMapping> mapping_;
  MutableByteView data_;
  std::atomic<bool> behind_ = false;  // Some copy did not get the last push, as far as we know.
};

using SharedBlockLockGuard = LockGuard<SharedBlock>;

// Of a result of CatchUp, Publish, Replicate or SyncFromNewestSession: no copy was missed. A system
// without sessions has only the one copy.
[[nodiscard]] inline bool ReachedEveryCopy(PlatformResult result) {
  return result == PlatformResult::kOk || result == PlatformResult::kNotFound;
}

}  // namespace qx
