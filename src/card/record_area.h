// One data area as this process sees it: what the card holds, and the changes staged on top.
//
// It only keeps the books; CardFileSystem does the reading and writing. Changes are placed so that
// writing them can be interrupted anywhere: a new record never takes bytes that the card's own
// directory still names. The caller holds the slot's mutex.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "card/card_types.h"
#include "card/directory.h"
#include "card/extents.h"
#include "platform/bytes.h"
#include "platform/cryptoki.h"

namespace qx {

class RecordArea {
 public:
  // --- What the card holds. Each of these drops the staged changes. ---

  // `size` is at most 65535. Loaded bytes are kept unless the size changes.
  void SetDirectory(size_t size, std::span<const DirectoryEntry> entries);
  // The area is unloaded unless `bytes` has its size.
  void Load(SecureBytes bytes);

  // --- The view, staged changes included ---

  [[nodiscard]] size_t Size() const { return size_; }
  [[nodiscard]] size_t FreeBytes() const;
  [[nodiscard]] bool HasRecords() const;
  [[nodiscard]] std::span<const DirectoryEntry> Entries() const { return staged_.entries; }
  // The entries as they are written to the directory file.
  [[nodiscard]] ByteView Table() const;
  // The bytes of all records on the card: as much of the area as has to be read.
  [[nodiscard]] Extents RecordExtents() const;

  // The directory is known before the bytes are. Until then these two are empty.
  [[nodiscard]] bool IsLoaded() const { return !staged_.bytes.empty(); }
  [[nodiscard]] ByteView Image() const { return staged_.bytes; }
  // An entry that runs past the area gives no record; of two at one offset the first counts.
  [[nodiscard]] const Records& RecordMap() const { return records_; }

  // --- Staging. A failure changes nothing. Only Free works on an area that is not loaded. ---

  [[nodiscard]] CK_RV Allocate(ByteView record, RecordOffset& offset);
  [[nodiscard]] CK_RV Free(RecordOffset offset);
  [[nodiscard]] CK_RV Rewrite(RecordOffset& offset, ByteView record);

  // --- What has to be written ---

  [[nodiscard]] bool HasChanges() const { return staged_ != stored_; }
  [[nodiscard]] bool HasDirectoryChanges() const { return staged_.entries != stored_.entries; }
  // The new records, then the changes within records that stay where they are. Each of the latter
  // fits one command.
  [[nodiscard]] Extents DirtyExtents() const;

  // The card now holds the staged changes.
  void Commit() { stored_ = staged_; }
  void Discard();

 private:
  struct Contents {
    std::vector<DirectoryEntry> entries;
    SecureBytes bytes;

    bool operator==(const Contents&) const = default;
  };

  [[nodiscard]] bool IsRecord(DirectoryEntry entry) const;
  [[nodiscard]] Extent NamedBytes(DirectoryEntry entry) const;
  [[nodiscard]] std::optional<size_t> FindEntry(RecordOffset offset) const;
  [[nodiscard]] Extent Patch(size_t index, ByteView record) const;
  [[nodiscard]] bool CanPatch(size_t index, ByteView record) const;
  [[nodiscard]] CK_RV Place(size_t index, ByteView record, RecordOffset& offset);
  void Stage(size_t index, DirectoryEntry entry, ByteView record);
  void RebuildRecordMap();

  size_t size_ = 0;
  Contents stored_;
  Contents staged_;
  Records records_;
};

}  // namespace qx
