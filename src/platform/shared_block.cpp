#include "platform/shared_block.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "platform/copy_mender.h"
#include "platform/scope_exit.h"

namespace qx {
namespace {

constexpr size_t kMaxDataSize = std::numeric_limits<uint32_t>::max() - sizeof(SharedBlockHeader);

SharedBlockHeader& HeaderOf(const FileMapping& copy) {
  return *reinterpret_cast<SharedBlockHeader*>(copy.View().data());
}

std::atomic_ref<uint32_t> SequenceOf(const FileMapping& copy) {
  return std::atomic_ref(HeaderOf(copy).sequence);
}

// As much as the header claims, but no more than is mapped. The claim is read exactly once.
MutableByteView DataOf(const FileMapping& copy) {
  const MutableByteView mapped = copy.View().subspan(sizeof(SharedBlockHeader));
  const size_t claimed = std::atomic_ref(HeaderOf(copy).data_size).load();
  return mapped.first(std::min(claimed, mapped.size()));
}

// The copy of the session with the highest sequence, and of several the last.
const FileMapping& FindNewestSession(const std::vector<FileMapping>& copies) {
  return *std::ranges::max_element(copies.rbegin(), copies.rend(), {},
                                   [](const FileMapping& copy) { return SequenceOf(copy).load(); });
}

}  // namespace

PlatformResult SharedBlock::Create(std::string_view name, size_t data_size, bool reset_sequence) {
  if (data_size == 0 || data_size > kMaxDataSize) return PlatformResult::kBadArgument;
  return Attach(name, data_size, reset_sequence);
}

PlatformResult SharedBlock::Open(std::string_view name, bool reset_sequence) {
  return Attach(name, std::nullopt, reset_sequence);
}

PlatformResult SharedBlock::Attach(std::string_view name, std::optional<uint32_t> size_if_new,
                                   bool reset_sequence) {
  if (name.empty()) return PlatformResult::kBadArgument;
  if (IsAttached()) return PlatformResult::kOk;
  name_ = name;
  const std::string mutex_name = name_ + "_mtx";
  const PlatformResult opened =
      size_if_new ? mutex_.OpenOrCreate(mutex_name) : mutex_.Open(mutex_name);
  if (opened == PlatformResult::kOk && MapOwnCopy(size_if_new, reset_sequence)) {
    return PlatformResult::kOk;
  }
  Close();
  return PlatformResult::kUnavailable;
}

// Under the lock nobody sees a new copy before it has its header and its contents. The lock is
// taken before there is a copy to sync, so the copies that a dead owner left are synced below.
bool SharedBlock::MapOwnCopy(std::optional<uint32_t> size_if_new, bool reset_sequence) {
  bool owner_died = false;
  if (mutex_.Lock({}, owner_died) != PlatformResult::kOk) return false;
  const ScopeExit unlock([this] { mutex_.Unlock(); });
  const std::string name = MappingName(sessions_.OwnSessionId());
  mapping_ = FileMapping::Open(name);
  const bool is_new = !mapping_;
  if (is_new) {
    if (!size_if_new) return false;
    mapping_ = FileMapping::Create(name, *size_if_new + sizeof(SharedBlockHeader));
    if (!mapping_) return false;
    HeaderOf(*mapping_).data_size = *size_if_new;
  }
  data_ = DataOf(*mapping_);
  if (is_new) Replicate(Direction::kPull);
  if (owner_died) SyncCopies();
  // The copies that this misses keep their higher sequence, and the first writer takes it up. That
  // is no harm: it writes the whole block.
  if (reset_sequence && !is_new) {
    SequenceOf(*mapping_) = 0;
    Replicate(Direction::kPush);
  }
  return true;
}

void SharedBlock::Close() {
  CopyMender::Dismiss(*this);
  behind_ = false;
  data_ = {};
  mapping_.reset();
  name_.clear();
  mutex_.Close();
}

PlatformResult SharedBlock::Lock(WaitLimit limit) {
  bool owner_died = false;
  if (mutex_.Lock(limit, owner_died) != PlatformResult::kOk) return PlatformResult::kUnavailable;
  // The owner may have died in the middle of a push, which leaves a copy half new and half old
  // under the old sequence.
  if (owner_died && mapping_) SyncCopies();
  return PlatformResult::kOk;
}

uint32_t SharedBlock::Sequence() const { return mapping_ ? SequenceOf(*mapping_).load() : 0; }

void SharedBlock::RaiseSequence() {
  if (mapping_) ++SequenceOf(*mapping_);
}

PlatformResult SharedBlock::CatchUp() { return Replicate(Direction::kPull); }

PlatformResult SharedBlock::Publish() {
  if (!mapping_) return PlatformResult::kUnavailable;
  RaiseSequence();
  const PlatformResult reached = Replicate(Direction::kPush);
  NoteReach(reached);
  return reached;
}

PlatformResult SharedBlock::Replicate(Direction direction) {
  if (!os_.IsVistaOrLater()) return PlatformResult::kOk;
  if (!mapping_) return PlatformResult::kUnavailable;
  std::vector<FileMapping> others;
  const PlatformResult reached = OpenCopies(/*with_own=*/false, others);
  if (direction == Direction::kPush) {
    for (const FileMapping& other : others) CopyBlock(*mapping_, other);
  } else if (!others.empty()) {
    const FileMapping& newest = FindNewestSession(others);
    if (SequenceOf(newest) > Sequence()) CopyBlock(newest, *mapping_);
  }
  return reached;
}

PlatformResult SharedBlock::SyncFromNewestSession() {
  if (!os_.IsVistaOrLater()) return PlatformResult::kOk;
  // The search is under the lock too, or a copy could become the newest after it was passed over.
  const SharedBlockLockGuard lock(*this);
  if (!lock) return PlatformResult::kUnavailable;
  return SyncCopies();
}

PlatformResult SharedBlock::SyncCopies() {
  if (!os_.IsVistaOrLater()) return PlatformResult::kOk;
  std::vector<FileMapping> copies;
  const PlatformResult reached = OpenCopies(/*with_own=*/true, copies);
  if (!copies.empty()) {
    const FileMapping& newest = FindNewestSession(copies);
    for (const FileMapping& copy : copies) {
      if (&copy != &newest) CopyBlock(newest, copy);
    }
  }
  NoteReach(reached);
  return reached;
}

bool SharedBlock::Mend(HANDLE give_up) {
  constexpr DWORD kLockPatienceMs = 50;
  if (!behind_) return true;
  const SharedBlockLockGuard lock(*this, {.timeout_ms = kLockPatienceMs, .give_up = give_up});
  return lock && (!behind_ || SyncCopies() == PlatformResult::kOk);
}

void SharedBlock::NoteReach(PlatformResult reached) {
  if (ReachedEveryCopy(reached)) {
    behind_ = false;
  } else if (!behind_.exchange(true)) {
    CopyMender::Enlist(*this);
  }
}

// The sequence goes last, so that a writer that dies midway does not vouch for half a copy.
bool SharedBlock::CopyBlock(const FileMapping& from, const FileMapping& to) const {
  const ByteView source = DataOf(from);
  const MutableByteView destination = DataOf(to);
  if (source.size() != destination.size()) return false;
  const size_t last_begin = std::min(last_field_.offset, source.size());
  const size_t last_end = last_begin + std::min(last_field_.size, source.size() - last_begin);
  std::ranges::copy(source.first(last_begin), destination.begin());
  std::ranges::copy(source.subspan(last_end), destination.subspan(last_end).begin());
  std::atomic_thread_fence(std::memory_order_release);
  std::ranges::copy(source.subspan(last_begin, last_end - last_begin),
                    destination.subspan(last_begin).begin());
  SequenceOf(to) = SequenceOf(from).load();
  return true;
}

std::string SharedBlock::MappingName(std::optional<uint32_t> session_id) const {
  return os_.MappingNamePrefix(session_id) + name_ + "_shm";
}

// In the order of the session list. A copy of another size holds something else, such as the cache
// of an earlier token, and is left out.
PlatformResult SharedBlock::OpenCopies(bool with_own, std::vector<FileMapping>& copies) const {
  const std::optional<uint32_t> own = sessions_.OwnSessionId();
  if (!own) return PlatformResult::kNotFound;
  std::vector<uint32_t> ids;
  const PlatformResult listed = sessions_.ListSessions(ids);
  if (listed != PlatformResult::kOk) return listed;

  if (!with_own) {
    std::erase(ids, *own);
  } else if (std::ranges::find(ids, *own) == ids.end()) {
    ids.push_back(*own);
  }
  PlatformResult reached = PlatformResult::kOk;
  for (const uint32_t id : ids) {
    bool absent = false;
    std::optional<FileMapping> copy = FileMapping::Open(MappingName(id), absent);
    if (!copy && !absent) reached = PlatformResult::kFailed;
    if (copy && DataOf(*copy).size() == data_.size()) copies.push_back(std::move(*copy));
  }
  return reached;
}

}  // namespace qx
