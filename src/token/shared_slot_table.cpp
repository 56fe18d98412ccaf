#include "token/shared_slot_table.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "platform/byte_reader.h"
#include "platform/edition_profile.h"
#include "token/readers.h"

namespace qx {
namespace {

// The table is a 32-bit count followed by the records. A slot id of 0 ends them early.
constexpr size_t kTableSize = 4088;
constexpr size_t kRecordsOffset = 4;

struct SharedSlotRecord {
  uint32_t slot_id;
  uint8_t token_present;
  std::array<uint8_t, 5> reserved1;
  std::array<uint8_t, 32> login_value;  // A length and 31 bytes. This library keeps them zero.
  std::array<uint8_t, 2> reserved2;
  uint32_t removal_count;
  uint32_t reserved3;
  std::array<uint8_t, 33> reader_name;
  std::array<uint8_t, 260> device_path;
  std::array<uint8_t, 3> reserved4;
};
static_assert(sizeof(SharedSlotRecord) == 348);
static_assert(offsetof(SharedSlotRecord, removal_count) == 44);
static_assert(offsetof(SharedSlotRecord, reader_name) == 52);
static_assert(offsetof(SharedSlotRecord, device_path) == 85);

constexpr size_t kMaxRecords = (kTableSize - kRecordsOffset) / sizeof(SharedSlotRecord);

// What a process must be able to find out about a reader when it has missed the notices that told
// of it. One per reader, in the order of the readers, after the room that the records may take.
struct SharedSlotLedger {
  uint32_t stays;     // Raised whenever the record gains a token: the number of that token's stay.
  uint32_t accepted;  // Bit (stay % 32) is set once a process has accepted that stay's token.
  uint32_t logouts;   // Raised whenever the other processes are to log out of the reader.
  uint32_t formats;   // Raised whenever a format of the reader's token begins.
};
static_assert(sizeof(SharedSlotLedger) == 16);

constexpr size_t kLedgersOffset = kRecordsOffset + kMaxRecords * sizeof(SharedSlotRecord);
static_assert(kLedgersOffset + kSlotIds.size() * sizeof(SharedSlotLedger) <= kTableSize);

// One aligned load, which needs no lock. 0 for no bytes.
uint32_t LoadNumber(ByteView bytes, size_t offset) {
  if (bytes.size() < offset + sizeof(uint32_t)) return 0;
  return *reinterpret_cast<const volatile uint32_t*>(bytes.subspan(offset).data());
}

void StoreNumber(MutableByteView bytes, size_t offset, uint32_t number) {
  std::ranges::copy(BytesOf(number), bytes.subspan(offset, sizeof number).begin());
}

// A private copy, which nobody can change between a check and a use. All zero for no bytes.
SharedSlotRecord Load(ByteView bytes) { return ByteReader(bytes).Read<SharedSlotRecord>(); }

void Store(const SharedSlotRecord& record, MutableByteView bytes) {
  std::ranges::copy(BytesOf(record), bytes.begin());
}

// False, with nothing changed, when the path leaves no room for its terminator.
bool PutDevice(SharedSlotRecord& record, std::string_view path) {
  if (path.size() >= record.device_path.size()) return false;
  record.device_path = {};
  std::ranges::copy(path, record.device_path.begin());
  record.token_present = path.empty() ? 0 : 1;
  record.login_value = {};
  return true;
}

}  // namespace

bool SharedSlotTable::Attach(bool first_process) {
  const std::string name = std::string(kEdition.guid) + "_slotmgr";
  block_.CopyLast(0, sizeof(uint32_t));  // The count, as Write does.
  if (block_.Create(name, kTableSize, first_process) == PlatformResult::kOk &&
      block_.Data().size() >= kTableSize) {
    return true;
  }
  block_.Close();
  return false;
}

void SharedSlotTable::CatchUp(HANDLE give_up) {
  const SharedBlockLockGuard lock(block_, {.give_up = give_up});
  if (lock) (void)block_.CatchUp();
}

void SharedSlotTable::Write(std::span<const std::string> device_paths) {
  const SharedBlockLockGuard lock(block_);
  if (!lock) return;
  (void)block_.CatchUp();
  for (const CK_SLOT_ID slot : kSlotIds) {
    const size_t index = ReaderIndex(slot);
    // A process on its way out may still hold the old table, and the caches of its tokens.
    const SharedSlotRecord old = Load(RecordAt(index));
    SharedSlotRecord record = {.slot_id = slot,
                               .removal_count = old.removal_count + old.token_present};
    std::ranges::copy(ReaderName(slot), record.reader_name.begin());
    if (index < device_paths.size()) PutDevice(record, device_paths[index]);
    if (record.token_present != 0) BeginStay(slot);  // Before the record, as in ChangeDevice.
    Store(record, RecordAt(index));
  }
  const uint32_t count = kSlotIds.size();
  std::ranges::copy(BytesOf(count), block_.Data().begin());
  block_.Publish();
}

bool SharedSlotTable::MatchesReaders() const {
  const SharedBlockLockGuard lock(block_);
  return lock && RecordCount() == kSlotIds.size() &&
         std::ranges::all_of(kSlotIds, [this](CK_SLOT_ID slot) {
           return TextUpToNul(Load(FindRecord(slot)).reader_name) == ReaderName(slot);
         });
}

std::optional<Occupant> SharedSlotTable::OccupantOf(CK_SLOT_ID slot) const {
  const SharedBlockLockGuard lock(block_);
  if (!lock) return std::nullopt;
  const SharedSlotRecord record = Load(FindRecord(slot));
  const std::string_view path = TextUpToNul(record.device_path);
  if (path.empty()) return std::nullopt;
  return Occupant{
      .generation = record.removal_count, .device_path = std::string(path), .stay = LoadStay(slot)};
}

// The count alone would not do: a table that was wiped and written anew counts from 0 again, and
// may have the token in another reader, under another mutex and other caches. A record changes only
// when its occupant does, so reading it in the middle of a change still gives a true answer.
bool SharedSlotTable::StillShows(CK_SLOT_ID slot, const Occupant& occupant) const {
  const SharedSlotRecord record = Load(FindRecord(slot));
  return record.removal_count == occupant.generation &&
         TextUpToNul(record.device_path) == occupant.device_path && LoadStay(slot) == occupant.stay;
}

std::optional<StayLedger> SharedSlotTable::Stays(CK_SLOT_ID slot) const {
  const SharedBlockLockGuard lock(block_);
  if (!lock) return std::nullopt;
  return StayLedger{.latest = LoadStay(slot),
                    .accepted = LoadNumber(LedgerAt(slot), offsetof(SharedSlotLedger, accepted)),
                    .shown = OccupantOf(slot)};
}

uint32_t SharedSlotTable::LatestStay(CK_SLOT_ID slot) const { return LoadStay(slot); }

bool SharedSlotTable::Accept(CK_SLOT_ID slot, const Occupant& occupant) {
  const SharedBlockLockGuard lock(block_);
  if (!lock) return false;
  (void)block_.CatchUp();  // A mark set on an older copy would be lost with it.
  if (!StillShows(slot, occupant)) return false;
  const std::optional<StayLedger> stays = Stays(slot);
  if (!stays || stays->IsAccepted(occupant.stay)) return false;
  const uint32_t bit = 1U << (occupant.stay % StayLedger::kKnownStays);
  StoreNumber(LedgerAt(slot), offsetof(SharedSlotLedger, accepted), stays->accepted | bit);
  block_.Publish();
  return true;
}

bool SharedSlotTable::ShowsAcceptedToken(CK_SLOT_ID slot) const {
  const std::optional<StayLedger> stays = Stays(slot);
  return stays && stays->shown && stays->IsAccepted(stays->shown->stay);
}

// Two aligned loads, each of which is true on its own: only the holder of the slot changes them.
std::optional<AskedCounts> SharedSlotTable::AskedOf(CK_SLOT_ID slot) const {
  const MutableByteView ledger = LedgerAt(slot);
  if (ledger.empty()) return std::nullopt;
  return AskedCounts{.logouts = LoadNumber(ledger, offsetof(SharedSlotLedger, logouts)),
                     .formats = LoadNumber(ledger, offsetof(SharedSlotLedger, formats))};
}

bool SharedSlotTable::RaiseAsked(CK_SLOT_ID slot, NoticeAsks asks) {
  const SharedBlockLockGuard lock(block_);
  if (!lock) return false;
  (void)block_.CatchUp();  // So that no count raised in another session is counted again.
  const MutableByteView bytes = LedgerAt(slot);
  if (bytes.empty()) return false;
  auto ledger = ByteReader(bytes).Read<SharedSlotLedger>();
  if (asks.logout) ++ledger.logouts;
  if (asks.close_caches) ++ledger.formats;
  std::ranges::copy(BytesOf(ledger), bytes.begin());
  block_.Publish();
  return true;
}

CK_RV SharedSlotTable::SetDevice(CK_SLOT_ID slot, const std::string& path) {
  return ChangeDevice(slot, path, Departure::kCounts);
}

void SharedSlotTable::Restore(CK_SLOT_ID slot, const std::string& former_path) {
  ChangeDevice(slot, former_path, Departure::kDoesNotCount);
}

// The lock is taken twice, which a mutex allows.
bool SharedSlotTable::TakeBack(CK_SLOT_ID slot, const Occupant& arrival,
                               const std::string& former_path) {
  const SharedBlockLockGuard lock(block_);
  if (lock) (void)block_.CatchUp();
  return lock && StillShows(slot, arrival) &&
         ChangeDevice(slot, former_path, Departure::kDoesNotCount) == CKR_OK;
}

CK_RV SharedSlotTable::ChangeDevice(CK_SLOT_ID slot, const std::string& path, Departure departure) {
  const SharedBlockLockGuard lock(block_);
  if (!lock) return CKR_CANT_LOCK;
  // A writer that cannot see every copy goes on with its own, the newest that it knows of.
  (void)block_.CatchUp();
  const MutableByteView bytes = FindRecord(slot);
  if (bytes.empty()) return CKR_SLOT_ID_INVALID;

  SharedSlotRecord record = Load(bytes);
  const std::string_view old_path = TextUpToNul(record.device_path);
  if (old_path == path) return CKR_OK;
  if (!old_path.empty() && departure == Departure::kCounts) ++record.removal_count;
  if (!PutDevice(record, path)) return CKR_ARGUMENTS_BAD;
  // The new stay begins before the record names its token. A writer killed between the two then
  // leaves the old token under a stay that nobody has accepted, which is judged again, rather than
  // a new token that nobody has judged under the old stay, which every process would list at once.
  if (!path.empty()) BeginStay(slot);
  Store(record, bytes);
  // Under the same hold, or a writer of another session could change its copy, still without this
  // record, and give it the same sequence.
  block_.Publish();
  return CKR_OK;
}

size_t SharedSlotTable::RecordCount() const {
  return block_.IsAttached() ? std::min<size_t>(LoadNumber(block_.Data(), 0), kMaxRecords) : 0;
}

MutableByteView SharedSlotTable::RecordAt(size_t index) const {
  return block_.Data().subspan(kRecordsOffset + index * sizeof(SharedSlotRecord),
                               sizeof(SharedSlotRecord));
}

MutableByteView SharedSlotTable::LedgerAt(CK_SLOT_ID slot) const {
  const size_t index = ReaderIndex(slot);
  if (!block_.IsAttached() || index >= kSlotIds.size()) return {};
  return block_.Data().subspan(kLedgersOffset + index * sizeof(SharedSlotLedger),
                               sizeof(SharedSlotLedger));
}

uint32_t SharedSlotTable::LoadStay(CK_SLOT_ID slot) const {
  return LoadNumber(LedgerAt(slot), offsetof(SharedSlotLedger, stays));
}

// The stay's mark is cleared before the number is raised: a reader without the lock that finds the
// new number finds no mark that an earlier stay left in its place.
void SharedSlotTable::BeginStay(CK_SLOT_ID slot) {
  const MutableByteView ledger = LedgerAt(slot);
  if (ledger.empty()) return;
  const uint32_t stay = LoadStay(slot) + 1;
  const uint32_t bit = 1U << (stay % StayLedger::kKnownStays);
  const uint32_t accepted = LoadNumber(ledger, offsetof(SharedSlotLedger, accepted));
  StoreNumber(ledger, offsetof(SharedSlotLedger, accepted), accepted & ~bit);
  StoreNumber(ledger, offsetof(SharedSlotLedger, stays), stay);
}

MutableByteView SharedSlotTable::FindRecord(CK_SLOT_ID slot) const {
  const size_t count = RecordCount();
  for (size_t index = 0; index < count; ++index) {
    const uint32_t id = LoadNumber(RecordAt(index), offsetof(SharedSlotRecord, slot_id));
    if (id == 0) break;
    if (id == slot) return RecordAt(index);
  }
  return {};
}

}  // namespace qx
