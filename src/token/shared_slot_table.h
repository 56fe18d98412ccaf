// Which token is in which reader, as every process sees it. The process that watches the bus writes
// it, and every slot follows it.
//
// Each function takes the table's lock and lets go again, so the caller may hold a slot's mutex.
// Other programs can write the memory, and nothing in it is trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/shared_block.h"
#include "token/slot_event.h"

namespace qx {

class SharedSlotTable {
 public:
  // The first process disowns what an earlier generation of processes has left.
  [[nodiscard]] bool Attach(bool first_process);

  [[nodiscard]] bool IsWritten() const { return block_.Sequence() != 0; }
  // Writes all records anew, with these tokens in the first readers.
  void Write(std::span<const std::string> device_paths);
  [[nodiscard]] bool MatchesReaders() const;
  [[nodiscard]] bool HasRecords() const { return RecordCount() != 0; }

  [[nodiscard]] std::optional<Occupant> OccupantOf(CK_SLOT_ID slot) const;
  // Takes no lock and makes no system call.
  [[nodiscard]] bool StillShows(CK_SLOT_ID slot, const Occupant& occupant) const;
  // How many tokens the table counts as having left the reader.
  [[nodiscard]] uint32_t Departures(CK_SLOT_ID slot) const;

  // What the reader's ledger counts of logouts and formats. Takes no lock and makes no system call.
  [[nodiscard]] std::optional<AskedCounts> AskedOf(CK_SLOT_ID slot) const;
  // The caller holds the slot's mutex, so that no other process can raise them meanwhile.
  void RaiseAsked(CK_SLOT_ID slot, NoticeAsks asks);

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
  CK_RV ChangeDevice(CK_SLOT_ID slot, const std::string& path, Departure departure);

  mutable SharedBlock block_;
};

}  // namespace qx
