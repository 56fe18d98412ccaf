// The stored form of a token object: a 16-bit handle, then {type, length, value} entries to the
// end of the record, all little-endian.
#pragma once

#include <optional>
#include <vector>

#include "platform/bytes.h"

namespace qx {

struct RecordEntry {
  uint32_t type;
  ByteView value;  // Points into the record.
};

struct ObjectRecord {
  uint16_t handle = 0;
  std::vector<RecordEntry> entries;  // Of a damaged record, those before the damage.
  bool intact = false;

  // The first entry of that type.
  [[nodiscard]] std::optional<ByteView> FindRecordAttribute(uint32_t type) const;
  // Its value, when that is exactly four bytes long.
  [[nodiscard]] std::optional<uint32_t> FindNumber(uint32_t type) const;
};

[[nodiscard]] ObjectRecord ParseObjectRecord(ByteView bytes);

}  // namespace qx
