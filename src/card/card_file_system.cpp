// Opening the caches, filling them from the card, and catching up with other processes.
#include "card/card_file_system.h"

#include <algorithm>
#include <utility>

#include "platform/byte_reader.h"

namespace qx {

using enum CardFileIndex;

CK_RV CardFileSystem::Open(bool announce) {
  if (const CK_RV rv = OpenDirectory(); rv != CKR_OK) return rv;
  if (const CK_RV rv = OpenArea(Area::kPublic); rv != CKR_OK) return rv;
  if (!announce) return CKR_OK;

  for (const CardFileIndex file : {kDirectory, kPublicArea}) {
    seen_[file] = caches_.Renew(seen_[file]);
  }
  return caches_.WriteLedger(seen_);
}

CK_RV CardFileSystem::OpenArea(Area area) {
  if (View(area).IsLoaded()) return CKR_OK;
  if (const CK_RV rv = caches_.Attach(FileOf(area), View(area).Size()); rv != CKR_OK) return rv;
  LoadAreaFromCache(area, seen_[FileOf(area)]);
  return View(area).IsLoaded() ? CKR_OK : FillArea(area);
}

bool CardFileSystem::IsUsable(CardFileIndex file) {
  CatchUp();
  if (!IsInStep()) return false;
  return file == kDirectory ||
         View(file == kPublicArea ? Area::kPublic : Area::kPrivate).IsLoaded();
}

bool CardFileSystem::Resync(CardFileIndex file) {
  if (!IsUsable(file)) return false;
  return std::exchange(reported_versions_[IndexOf(file)], Version(file)) != Version(file);
}

void CardFileSystem::Close() {
  caches_.Close();
  token_serial_.reset();
  areas_ = {};
  for (const Area area : kAreas) MarkRebuilt(FileOf(area));
  seen_ = {};
  unfinished_flush_.reset();
}

CK_RV CardFileSystem::OpenDirectory() {
  if (const CK_RV rv = caches_.Attach(kDirectory, sizeof(DirectoryFile)); rv != CKR_OK) return rv;
  if (distrust_caches_) {
    if (const CK_RV rv = caches_.WriteLedger({}); rv != CKR_OK) return rv;
    distrust_caches_ = false;
  }
  if (IsUsable(kDirectory)) return CKR_OK;

  const std::optional<DirectoryFile> cached = CachedDirectory(caches_.ReadLedger()[kDirectory]);
  if (!cached) return FillDirectory();
  if (const CK_RV rv = CheckIsOurToken(cached->header); rv != CKR_OK) {
    Close();  // Or this process would keep the other token's caches alive.
    return rv;
  }
  token_serial_ = cached->header.serial;
  return IsUsable(kDirectory) ? CKR_OK : CKR_DEVICE_ERROR;
}

// Of a file that is too short, reads as much as there is.
CK_RV CardFileSystem::ReadDirectory(DirectoryFile& directory, bool& whole) {
  size_t size = 0;
  if (const CK_RV rv = card_.SelectFileSize(CardFileId(kDirectory), size); rv != CKR_OK) return rv;
  whole = size >= sizeof directory;
  return card_.ReadBinary(0, MutableBytesOf(directory).first(std::min(size, sizeof directory)));
}

CK_RV CardFileSystem::FillDirectory() {
  DirectoryFile directory{};
  bool whole = false;
  if (const CK_RV rv = ReadDirectory(directory, whole); rv != CKR_OK) return rv;
  if (!whole || !directory.header.HasValidAreaSizes()) {
    Close();
    directory_.header = directory.header;  // Formatting will ask for the customer code.
    return CKR_TOKEN_NOT_RECOGNIZED;
  }

  // Whatever put the directory in doubt did the same to both areas.
  seen_ = {};
  for (const Area area : kAreas) SetArea(area, {});
  token_serial_ = directory.header.serial;
  SetDirectory(directory);
  PublishDirectory();
  return caches_.WriteLedger(seen_);
}

// After a quick swap, the caches of this slot's previous token can still go by our names.
CK_RV CardFileSystem::CheckIsOurToken(const CardHeader& cached) {
  ChipSerial chip{};
  if (const CK_RV rv = card_.ReadChipSerial(chip); rv != CKR_OK) return rv;
  if (cached.serial == MakeTokenSerial(chip)) return CKR_OK;

  // Some other tool may have given the token a serial number that is not its chip's.
  DirectoryFile own{};
  bool whole = false;
  if (const CK_RV rv = ReadDirectory(own, whole); rv != CKR_OK) return rv;
  return whole && SameBytes(BytesOf(own.header), BytesOf(cached)) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CardFileSystem::FillArea(Area area) {
  SecureBytes bytes(View(area).Size());
  const Extents extents = View(area).RecordExtents();
  if (!extents.empty()) {
    if (const CK_RV rv = Select(FileOf(area)); rv != CKR_OK) return rv;
  }
  for (const Extent& extent : extents) {
    const CK_RV rv = card_.ReadBinary(extent.offset, extent.In(MutableByteView(bytes)));
    if (rv != CKR_OK) return rv;
  }
  SetArea(area, std::move(bytes));
  PublishArea(area);
  return caches_.WriteLedger(seen_);
}

CK_RV CardFileSystem::Select(CardFileIndex file) {
  size_t size = 0;
  return card_.SelectFileSize(CardFileId(file), size);
}

// Rebuilds the view from the caches if the ledger has changed. While there is no sealed directory
// of this token the old view stays, out of step.
void CardFileSystem::CatchUp() {
  const CacheLedger ledger = caches_.ReadLedger();
  if (ledger == seen_ || !ledger[kDirectory].IsSet()) return;

  std::optional<DirectoryFile> directory;
  if (ledger[kDirectory] != seen_[kDirectory]) {
    directory = CachedDirectory(ledger[kDirectory]);
    if (!directory || directory->header.serial != token_serial_) return;
  }

  DiscardChanges();
  if (directory) SetDirectory(*directory);
  for (const Area area : kAreas) {
    const CacheSeal seal = ledger[FileOf(area)];
    if (seal != seen_[FileOf(area)]) LoadAreaFromCache(area, seal);
  }
  seen_ = ledger;
}

bool CardFileSystem::IsInStep() const {
  return seen_[kDirectory].IsSet() && seen_ == caches_.ReadLedger();
}

std::optional<DirectoryFile> CardFileSystem::CachedDirectory(CacheSeal seal) {
  const std::optional<SecureBytes> image = caches_.Read(kDirectory, seal);
  if (!image) return std::nullopt;
  const auto directory = ByteReader(*image).Read<DirectoryFile>();
  if (!directory.header.HasValidAreaSizes()) return std::nullopt;
  return directory;
}

void CardFileSystem::SetDirectory(const DirectoryFile& directory) {
  directory_ = directory;
  for (const Area area : kAreas) {
    Edit(area).SetDirectory(Header().AreaSize(area), directory_.EntriesOf(area));
  }
  MarkRebuilt(kDirectory);
}

void CardFileSystem::SetArea(Area area, SecureBytes bytes) {
  Edit(area).Load(std::move(bytes));
  MarkRebuilt(FileOf(area));
}

// Unloads the area if its cache is not attached, or does not fit the seal.
void CardFileSystem::LoadAreaFromCache(Area area, CacheSeal seal) {
  SetArea(area, caches_.Read(FileOf(area), seal).value_or(SecureBytes()));
}

void CardFileSystem::PublishDirectory() {
  seen_[kDirectory] = caches_.Write(kDirectory, BytesOf(directory_));
}

// An area that is not loaded can have lost records, but its bytes are as they were.
void CardFileSystem::PublishArea(Area area) {
  CacheSeal& seal = seen_[FileOf(area)];
  seal =
      View(area).IsLoaded() ? caches_.Write(FileOf(area), View(area).Image()) : caches_.Renew(seal);
}

}  // namespace qx
