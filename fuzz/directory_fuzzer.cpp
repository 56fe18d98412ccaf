// The input is a directory file, a choice of area, and changes to make on top of whatever that
// directory says. However damaged it is, no change may cost a record that it was not aimed at.
#include <numeric>

#include "card/record_area.h"
#include "fuzz/fuzzer.h"
#include "platform/byte_reader.h"

namespace qx::fuzz {
namespace {

constexpr int kMaxChanges = 40;

enum class Change : uint8_t { kAllocate, kFree, kReplace, kEdit, kFlush, kDiscard, kCount };

Extent ExtentOf(DirectoryEntry entry) { return {entry.offset, entry.length}; }

// An area's table and bytes.
struct Snapshot {
  std::vector<DirectoryEntry> entries;
  Bytes bytes;

  static Snapshot Of(const RecordArea& area) {
    return {{area.Entries().begin(), area.Entries().end()},
            {area.Image().begin(), area.Image().end()}};
  }

  [[nodiscard]] RecordArea Open() const {
    RecordArea area;
    area.SetDirectory(bytes.size(), entries);
    // Only what the area asks for is read from the card.
    SecureBytes read(bytes.size());
    for (const Extent& run : area.RecordExtents()) {
      std::ranges::copy(run.In(ByteView(bytes)), run.In(MutableByteView(read)).begin());
    }
    area.Load(std::move(read));
    return area;
  }

  // Empty unless the entry names a sound record.
  [[nodiscard]] ByteView Record(size_t index) const {
    const Extent place = ExtentOf(entries[index]);
    return place.End() <= bytes.size() ? place.In(ByteView(bytes)) : ByteView();
  }

  bool operator==(const Snapshot&) const = default;
};

class AreaOnCard {
 public:
  explicit AreaOnCard(Snapshot card) : card_(std::move(card)), area_(card_.Open()) {}

  void Apply(ByteReader& script) {
    const auto change = static_cast<Change>(script.U8() % static_cast<uint8_t>(Change::kCount));
    if (change == Change::kFlush) return Flush();
    if (change == Change::kDiscard) return Discard();

    const Snapshot before = Snapshot::Of(area_);
    const size_t index = script.U8() % before.entries.size();
    const size_t length = script.U16Le();
    Bytes record(length, script.U8());
    if (change == Change::kEdit) {
      const ByteView old = before.Record(index);
      record.resize(std::min(length, old.size()));
      record.insert(record.end(), old.begin() + std::ssize(record), old.end());
    }

    const RecordOffset target = before.entries[index].offset;
    RecordOffset offset = target;
    const CK_RV rv = change == Change::kAllocate ? area_.Allocate(record, offset)
                     : change == Change::kFree   ? area_.Free(offset)
                                                 : area_.Rewrite(offset, record);
    if (rv != CKR_OK) return REQUIRE(Snapshot::Of(area_) == before && offset == target);
    if (change != Change::kFree) REQUIRE(SameBytes(area_.RecordMap().at(offset), record));
    CheckOthers(before, change == Change::kAllocate ? std::nullopt : std::optional(target));
  }

  // Writes as the file system does, the records before the table, and is "pulled" in between.
  void Flush() {
    const Snapshot old = card_;
    const Snapshot staged = Snapshot::Of(area_);
    for (const Extent& run : area_.DirtyExtents()) {
      std::ranges::copy(run.In(area_.Image()), run.In(MutableByteView(card_.bytes)).begin());
    }
    for (size_t i = 0; i < card_.entries.size(); ++i) {
      const bool stays = staged.entries[i] == old.entries[i];
      REQUIRE(SameBytes(card_.Record(i), (stays ? staged : old).Record(i)));
    }
    card_.entries = staged.entries;
    area_.Commit();
    RequireSameAsCard();
  }

 private:
  void Discard() {
    area_.Discard();
    RequireSameAsCard();
  }

  void RequireSameAsCard() const {
    REQUIRE(!area_.HasChanges() && area_.FreeBytes() <= area_.Size());
    REQUIRE(area_.RecordMap() == card_.Open().RecordMap());
  }

  // At most one entry has changed, and that one was unused or lay at `target`.
  void CheckOthers(const Snapshot& before, std::optional<RecordOffset> target) const {
    const Snapshot after = Snapshot::Of(area_);
    int changed = 0;
    for (size_t i = 0; i < after.entries.size(); ++i) {
      const DirectoryEntry old = before.entries[i];
      if (after.entries[i] == old && SameBytes(after.Record(i), before.Record(i))) continue;
      REQUIRE(++changed == 1 && (!old.IsUsed() || target == RecordOffset{old.offset}));
      if (after.entries[i] != old && after.entries[i].IsUsed()) CheckPlace(after, i);
    }
  }

  // A new record lies within the area, on bytes that no entry names, here or on the card.
  void CheckPlace(const Snapshot& staged, size_t index) const {
    const Extent place = ExtentOf(staged.entries[index]);
    const auto collides = [&](DirectoryEntry other) {
      return other.IsUsed() && ExtentOf(other).Overlaps(place);
    };
    REQUIRE(place.End() <= area_.Size());
    REQUIRE(std::ranges::none_of(card_.entries, collides));
    REQUIRE(std::ranges::count_if(staged.entries, collides) == 1);
  }

  Snapshot card_;
  RecordArea area_;
};

void CheckHeader(const CardHeader& header) {
  const CK_TOKEN_INFO info = BuildTokenInfo(header);
  TokenLabel label{};
  REQUIRE(CopyBlankPadded(label, header.LabelText()) && SameBytes(label, info.label));
  REQUIRE(AsText(info.serialNumber).starts_with(header.SerialText()));
  REQUIRE(!header.IsOfThisEdition() || header.HasValidAreaSizes());
}

}  // namespace

void Fuzz(ByteView input) {
  ByteReader reader(input);
  auto directory = reader.Read<DirectoryFile>();
  CheckHeader(directory.header);
  if (!directory.header.HasValidAreaSizes()) return;

  const Area which = reader.U8() % 2 == 0 ? Area::kPublic : Area::kPrivate;
  const std::span<DirectoryEntry> entries = directory.EntriesOf(which);
  Bytes bytes(directory.header.AreaSize(which));
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});

  AreaOnCard area(Snapshot{{entries.begin(), entries.end()}, std::move(bytes)});
  for (int i = 0; i < kMaxChanges && !reader.AtEnd(); ++i) area.Apply(reader);
  area.Flush();
}

}  // namespace qx::fuzz
