#include "card/record_area.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qx {

void RecordArea::SetDirectory(size_t size, std::span<const DirectoryEntry> entries) {
  if (size != size_) stored_.bytes = SecureBytes();
  size_ = size;
  stored_.entries.assign(entries.begin(), entries.end());
  Discard();
}

void RecordArea::Load(SecureBytes bytes) {
  stored_.bytes = bytes.size() == size_ ? std::move(bytes) : SecureBytes();
  Discard();
}

void RecordArea::Discard() {
  staged_ = Contents(stored_);
  RebuildRecordMap();
}

size_t RecordArea::FreeBytes() const {
  Extents named;
  for (const DirectoryEntry entry : staged_.entries) named.push_back(NamedBytes(entry));
  size_t free_bytes = size_;
  for (const Extent& run : CoalesceExtents(std::move(named))) free_bytes -= run.length;
  return free_bytes;
}

bool RecordArea::HasRecords() const {
  return std::ranges::any_of(staged_.entries, &DirectoryEntry::IsUsed);
}

ByteView RecordArea::Table() const {
  return {reinterpret_cast<const uint8_t*>(Entries().data()), Entries().size_bytes()};
}

Extents RecordArea::RecordExtents() const {
  Extents extents;
  for (const DirectoryEntry entry : stored_.entries) {
    if (IsRecord(entry)) extents.push_back(NamedBytes(entry));
  }
  return CoalesceExtents(std::move(extents));
}

CK_RV RecordArea::Allocate(ByteView record, RecordOffset& offset) {
  const auto unused = std::ranges::find_if_not(staged_.entries, &DirectoryEntry::IsUsed);
  if (unused == staged_.entries.end()) return CKR_DEVICE_MEMORY;
  return Place(static_cast<size_t>(unused - staged_.entries.begin()), record, offset);
}

CK_RV RecordArea::Free(RecordOffset offset) {
  const std::optional<size_t> index = FindEntry(offset);
  if (!index) return CKR_OBJECT_HANDLE_INVALID;
  Stage(*index, {}, {});
  return CKR_OK;
}

// The record keeps its entry, so that one write switches the card from the old bytes to the new.
CK_RV RecordArea::Rewrite(RecordOffset& offset, ByteView record) {
  const std::optional<size_t> index = FindEntry(offset);
  if (!index) return CKR_OBJECT_HANDLE_INVALID;
  if (!CanPatch(*index, record)) return Place(*index, record, offset);
  Stage(*index, staged_.entries[*index], record);
  return CKR_OK;
}

Extents RecordArea::DirtyExtents() const {
  Extents extents;
  Extents patches;
  for (size_t i = 0; IsLoaded() && i < staged_.entries.size(); ++i) {
    const DirectoryEntry entry = staged_.entries[i];
    if (entry != stored_.entries[i]) {
      extents.push_back(NamedBytes(entry));
    } else if (IsRecord(entry)) {
      patches.push_back(Patch(i, NamedBytes(entry).In(Image())));
    }
  }
  // Patches are never merged: a longer write would be cut into commands at some other place.
  extents = CoalesceExtents(std::move(extents));
  std::ranges::copy_if(patches, std::back_inserter(extents),
                       [](const Extent& patch) { return patch.length != 0; });
  return extents;
}

bool RecordArea::IsRecord(DirectoryEntry entry) const {
  return entry.IsUsed() && NamedBytes(entry).length == entry.length;
}

// A damaged entry holds on to its part of the area too. What lies there may yet be rescued.
Extent RecordArea::NamedBytes(DirectoryEntry entry) const {
  const size_t offset = std::min<size_t>(entry.offset, size_);
  return {offset, std::min<size_t>(entry.length, size_ - offset)};
}

std::optional<size_t> RecordArea::FindEntry(RecordOffset offset) const {
  for (size_t i = 0; i < staged_.entries.size(); ++i) {
    if (staged_.entries[i].offset == offset && IsRecord(staged_.entries[i])) return i;
  }
  return std::nullopt;
}

// From the first to the last byte in which a stored record differs from one of the same length.
Extent RecordArea::Patch(size_t index, ByteView record) const {
  const Extent place = NamedBytes(stored_.entries[index]);
  const ByteView stored = place.In(ByteView(stored_.bytes));
  size_t first = 0;
  size_t end = stored.size();
  while (first < end && stored[first] == record[first]) ++first;
  while (first < end && stored[end - 1] == record[end - 1]) --end;
  return {place.offset + first, end - first};
}

bool RecordArea::CanPatch(size_t index, ByteView record) const {
  const DirectoryEntry entry = staged_.entries[index];
  if (record.size() != entry.length) return false;
  if (entry != stored_.entries[index]) return true;  // The card does not know this record yet.

  const Extent place = NamedBytes(entry);
  for (size_t i = 0; i < stored_.entries.size(); ++i) {
    const DirectoryEntry other = stored_.entries[i];
    if (i != index && IsRecord(other) && NamedBytes(other).Overlaps(place)) return false;
  }
  return Patch(index, record).length <= kBinaryChunkSize;
}

// Points an entry at a copy of `record` in the first gap that is free both here and on the card.
CK_RV RecordArea::Place(size_t index, ByteView record, RecordOffset& offset) {
  if (record.empty()) return CKR_ARGUMENTS_BAD;

  Extents taken;
  for (size_t i = 0; i < staged_.entries.size(); ++i) {
    taken.push_back(NamedBytes(stored_.entries[i]));
    if (i != index) taken.push_back(NamedBytes(staged_.entries[i]));
  }
  const std::optional<size_t> gap = FindFirstFit(std::move(taken), size_, record.size());
  if (!gap) return CKR_DEVICE_MEMORY;

  const DirectoryEntry entry = {static_cast<RecordOffset>(*gap),
                                static_cast<uint16_t>(record.size())};
  Stage(index, entry, record);
  offset = entry.offset;
  return CKR_OK;
}

void RecordArea::Stage(size_t index, DirectoryEntry entry, ByteView record) {
  staged_.entries[index] = entry;
  std::ranges::copy(record, MutableByteView(staged_.bytes).subspan(entry.offset).begin());
  RebuildRecordMap();
}

void RecordArea::RebuildRecordMap() {
  Records records;
  for (const DirectoryEntry entry : staged_.entries) {
    if (!IsLoaded() || !IsRecord(entry)) continue;
    const ByteView bytes = NamedBytes(entry).In(Image());
    records.try_emplace(RecordOffset{entry.offset}, bytes.begin(), bytes.end());
  }
  records_ = std::move(records);
}

}  // namespace qx
