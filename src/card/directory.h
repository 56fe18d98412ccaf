// The directory file: the header, then a table of records for each of the two data areas.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "card/card_header.h"
#include "card/card_types.h"

namespace qx {

inline constexpr size_t kPublicEntryCount = 60;
inline constexpr size_t kPrivateEntryCount = 30;

#pragma pack(push, 1)
// As it comes from the card it may overlap another entry, or run past the end of its area.
struct DirectoryEntry {
  RecordOffset offset;
  uint16_t length;

  [[nodiscard]] bool IsUsed() const { return length != 0; }
  bool operator==(const DirectoryEntry&) const = default;
};

struct DirectoryFile {
  CardHeader header;
  std::array<DirectoryEntry, kPublicEntryCount + kPrivateEntryCount> entries;

  [[nodiscard]] std::span<DirectoryEntry> EntriesOf(Area area) {
    const std::span all(entries);
    return area == Area::kPublic ? all.subspan(0, kPublicEntryCount)
                                 : all.subspan(kPublicEntryCount);
  }

  // Where an area's table starts in the file.
  static constexpr size_t OffsetOf(Area area) {
    return sizeof header + (area == Area::kPublic ? 0 : kPublicEntryCount * sizeof(DirectoryEntry));
  }
};
#pragma pack(pop)
static_assert(sizeof(DirectoryFile) == 474);

// So a write that starts at a table may be interrupted between entries, but never within one.
static_assert(kBinaryChunkSize % sizeof(DirectoryEntry) == 0);

}  // namespace qx
