// Which token is in which reader, as every process sees it, and the stays of the tokens in each
// reader. The process that watches the bus writes the records, any process that has read a token
// marks its stay accepted, and every slot follows the table.
//
// Each function takes the table's lock and lets go again, so the caller may hold a slot's mutex.
// Every change begins with SharedBlock::CatchUp, so that a copy that missed a push of another
// session never overwrites it. Other programs can write the memory, and nothing in it is trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/shared_block.h"
#include "token/slot_event.h"

namespace qx {

// A reader's stays, as the table shows them at one moment.
struct StayLedger {
  // Acceptance is kept for this many stays, the last ones. Older ones cannot be known.
  static constexpr uint32_t kKnownStays = 32;

  uint32_t latest = 0;  // The number of the last stay that began, or 0.
  uint32_t accepted = 0;
  std::optional<Occupant> shown;  // Always the latest stay, if it has not ended.

  [[nodiscard]] bool IsAccepted(uint32_t stay) const {
    return (accepted >> (stay % kKnownStays) & 1U) != 0;
  }
  [[nodiscard]] bool Shows(uint32_t stay) const { return shown && shown->stay == stay; }
};

class SharedSlotTable {
 public:
  // The first process disowns what an earlier generation of processes has left.
  [[nodiscard]] bool Attach(bool first_process);

  [[nodiscard]] bool IsWritten() const { return block_.Sequence() != 0; }
  // Writes all records anew, with these tokens in the first readers.
  void Write(std::span<const std::string> device_paths);
  [[nodiscard]] bool MatchesReaders() const;
  [[nodiscard]] bool HasRecords() const { return RecordCount() != 0; }
  // Brings this session's copy to the newest, for a reader that has been told of a change which a
  // failed push may have kept from the copy. Gives up when `give_up` is set.
  void CatchUp(HANDLE give_up);

  [[nodiscard]] std::optional<Occupant> OccupantOf(CK_SLOT_ID slot) const;
  // Takes no lock and makes no system call.
  [[nodiscard]] bool StillShows(CK_SLOT_ID slot, const Occupant& occupant) const;
  // Nothing when the lock cannot be had, rather than a ledger that is not the table's.
  [[nodiscard]] std::optional<StayLedger> Stays(CK_SLOT_ID slot) const;
  // The number of the last stay that began. Takes no lock, so it may be out of date at once.
  [[nodiscard]] uint32_t LatestStay(CK_SLOT_ID slot) const;
  // Marks the stay as accepted, only while the table shows it: the mark of a stay that has ended
  // never changes. Whether it was not marked before.
  bool Accept(CK_SLOT_ID slot, const Occupant& occupant);
  [[nodiscard]] bool ShowsAcceptedToken(CK_SLOT_ID slot) const;

  // What the reader's ledger counts of logouts and formats. Takes no lock and makes no system call.
  [[nodiscard]] std::optional<AskedCounts> AskedOf(CK_SLOT_ID slot) const;
  // The caller holds the slot's mutex, so that no other process can raise them meanwhile; only
  // the monitor, for a notice that another program announced, raises them without it.
  bool RaiseAsked(CK_SLOT_ID slot, NoticeAsks asks);

  // Every token that the reader gains, by these three and by Write, begins a stay of its own, which
  // nobody has accepted yet.
  //
  // An empty path empties the reader. A token that thereby leaves it counts as removed.
  [[nodiscard]] CK_RV SetDevice(CK_SLOT_ID slot, const std::string& path);
  // Takes back the arrival of a token that was never presented, and so has not been removed.
  void Restore(CK_SLOT_ID slot, const std::string& former_path);
  // The same for an arrival that may have been followed by other changes: only while the table
  // still shows it. Whether it did.
  bool TakeBack(CK_SLOT_ID slot, const Occupant& arrival, const std::string& former_path);

 private:
  enum class Departure : uint8_t { kCounts, kDoesNotCount };

  [[nodiscard]] size_t RecordCount() const;
  [[nodiscard]] MutableByteView RecordAt(size_t index) const;
  // Empty when the slot has no record.
  [[nodiscard]] MutableByteView FindRecord(CK_SLOT_ID slot) const;
  // The reader's SharedSlotLedger. Empty for an unknown reader or while detached.
  [[nodiscard]] MutableByteView LedgerAt(CK_SLOT_ID slot) const;
  [[nodiscard]] uint32_t LoadStay(CK_SLOT_ID slot) const;
  // The caller holds the lock.
  void BeginStay(CK_SLOT_ID slot);
  CK_RV ChangeDevice(CK_SLOT_ID slot, const std::string& path, Departure departure);

  mutable SharedBlock block_;
};

}  // namespace qx
