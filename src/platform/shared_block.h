// Named shared memory with a mutex of its own and a sequence number that every writer raises.
//
// Since Vista each logon session has its own copy of the memory. The one mutex guards them all, and
// they are kept in step by copying. Readers and writers of Data() hold the lock; a writer calls
// Publish() before it lets go. Attaching and closing must not overlap with other calls.
//
// Other programs can write the memory: check the size of Data() and everything read from it.
#pragma once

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

  // Attaches to this session's copy, which keeps its own size, or else creates it with the contents
  // of another session's copy, or zeroed. `reset_sequence` sets an existing copy's sequence to 0.
  // kBadArgument or kUnavailable on failure. An attached block stays as it is.
  [[nodiscard]] PlatformResult Create(std::string_view name, size_t data_size, bool reset_sequence);
  // The same, but never creates.
  [[nodiscard]] PlatformResult Open(std::string_view name, bool reset_sequence);
  // A copy and its contents go with the last process that closes it.
  void Close();
  [[nodiscard]] bool IsAttached() const { return mapping_.has_value(); }

  // Recursive. kUnavailable on any failure.
  [[nodiscard]] PlatformResult Lock(WaitLimit limit = {});
  void Unlock() { mutex_.Unlock(); }

  // Never reaches beyond what is mapped. Empty while detached.
  [[nodiscard]] MutableByteView Data() { return data_; }
  [[nodiscard]] ByteView Data() const { return data_; }

  // May be read without the lock. 0 while detached.
  [[nodiscard]] uint32_t Sequence() const;
  // Marks a change in this session's copy only. The caller holds the lock.
  void RaiseSequence();
  // Raises the sequence and pushes the block to the other sessions. The caller holds the lock.
  void Publish();

  // Pushes this copy over all others, or pulls the first other one whose sequence differs. kFailed
  // when nothing was copied. The caller holds the lock.
  PlatformResult Replicate(Direction direction);
  // Brings every copy, this one included, to the one with the highest sequence. Takes the lock.
  // Either may fail as TerminalServices::ListSessions does; the next push or sync makes up for it.
  PlatformResult SyncFromNewestSession();

 private:
  PlatformResult Attach(std::string_view name, std::optional<uint32_t> size_if_new,
                        bool reset_sequence);
  bool MapOwnCopy(std::optional<uint32_t> size_if_new, bool reset_sequence);
  [[nodiscard]] std::string MappingName(std::optional<uint32_t> session_id) const;
  [[nodiscard]] PlatformResult OpenCopies(bool with_own, std::vector<FileMapping>& copies) const;

  OsInfo os_;
  const TerminalServices& sessions_;
  NamedMutex mutex_;
  std::string name_;
  std::optional<FileMapping> mapping_;
  MutableByteView data_;
};

using SharedBlockLockGuard = LockGuard<SharedBlock>;

}  // namespace qx
