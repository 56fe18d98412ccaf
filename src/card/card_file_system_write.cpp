// Staging changes, and writing them to the card and then to the caches.
#include <algorithm>

#include "card/card_file_system.h"

namespace qx {

using enum CardFileIndex;

CK_RV CardFileSystem::AllocateRecord(Area area, ByteView record, RecordOffset& offset) {
  if (const CK_RV rv = CheckCanChange(area, /*needs_bytes=*/true); rv != CKR_OK) return rv;
  return Edit(area).Allocate(record, offset);
}

CK_RV CardFileSystem::FreeRecord(Area area, RecordOffset offset) {
  if (const CK_RV rv = CheckCanChange(area, /*needs_bytes=*/false); rv != CKR_OK) return rv;
  return Edit(area).Free(offset);
}

CK_RV CardFileSystem::RewriteRecord(Area area, RecordOffset& offset, ByteView record) {
  if (const CK_RV rv = CheckCanChange(area, /*needs_bytes=*/true); rv != CKR_OK) return rv;
  return Edit(area).Rewrite(offset, record);
}

CK_RV CardFileSystem::Flush() {
  if (std::ranges::none_of(areas_, &RecordArea::HasChanges)) return CKR_OK;
  if (const CK_RV rv = CheckIsNewest(); rv != CKR_OK) return rv;

  if (const CK_RV rv = BeginWrite(); rv != CKR_OK) return rv;
  unfinished_flush_ = caches_.LedgerSequence();
  if (const CK_RV rv = WriteExtents(); rv != CKR_OK) return rv;
  if (const CK_RV rv = WriteEntries(); rv != CKR_OK) return rv;
  unfinished_flush_.reset();

  for (const Area area : kAreas) {
    if (!View(area).HasChanges()) continue;
    Edit(area).Commit();
    std::ranges::copy(View(area).Entries(), directory_.EntriesOf(area).begin());
    PublishArea(area);
  }
  PublishDirectory();
  EndWrite();
  return CKR_OK;
}

CK_RV CardFileSystem::CheckIsNewest() {
  if (const CK_RV rv = CatchUpWithEverySession(); rv != CKR_OK) return rv;
  return IsInStep() || unfinished_flush_ == caches_.LedgerSequence() ? CKR_OK : CKR_DEVICE_ERROR;
}

void CardFileSystem::DiscardChanges() {
  for (const Area area : kAreas) {
    if (!View(area).HasChanges()) continue;
    Edit(area).Discard();
    MarkRebuilt(FileOf(area));
  }
}

CK_RV CardFileSystem::WriteHeader(const CardHeader& header) {
  if (const CK_RV rv = CatchUpWithEverySession(); rv != CKR_OK) return rv;
  if (!IsInStep()) return CKR_DEVICE_ERROR;
  CK_RV rv = BeginWrite();
  if (rv == CKR_OK) rv = SelectDirectoryForWrite();
  if (rv == CKR_OK) rv = card_.UpdateBinary(0, BytesOf(header));
  if (rv != CKR_OK) return rv;

  directory_.header = header;
  PublishDirectory();
  EndWrite();
  return CKR_OK;
}

// Written in one run from the start of the file, the first command would end in the middle of an
// entry. The header goes last, so that a token with the new label has none of the old records.
CK_RV CardFileSystem::EraseRecords(const CardHeader& new_header) {
  const DirectoryFile empty{};
  CK_RV rv = BeginWrite();
  if (rv == CKR_OK) rv = SelectDirectoryForWrite();
  if (rv == CKR_OK) rv = card_.UpdateBinary(sizeof new_header, BytesOf(empty.entries));
  if (rv == CKR_OK) rv = card_.UpdateBinary(0, BytesOf(new_header));
  if (rv == CKR_OK) PublishEmptyToken(new_header);
  return rv;
}

// The area's directory and caches stay as they are, and true, at every command.
CK_RV CardFileSystem::WipeArea(Area area) {
  if (!IsInStep() || View(area).HasRecords()) return CKR_DEVICE_ERROR;
  // All of the file, whatever the header says its size is.
  const uint16_t file_id = CardFileId(FileOf(area));
  size_t size = 0;
  if (const CK_RV rv = card_.SelectFileSize(file_id, size); rv != CKR_OK) return rv;
  return card_.UpdateBinary(0, Bytes(size));
}

CK_RV CardFileSystem::ReleaseCardCaches() {
  // The wait covers this logon session only. Processes of the others go by the cleared ledger.
  if (caches_.Attach(kDirectory, sizeof(DirectoryFile)) == CKR_OK) {
    if (const CK_RV rv = BeginWrite(); rv != CKR_OK) return rv;
  }
  Close();
  return caches_.Release();
}

CK_RV CardFileSystem::CreateCaches(const CardHeader& header) {
  CK_RV rv = caches_.Attach(kDirectory, sizeof(DirectoryFile));
  for (const Area area : kAreas) {
    if (rv == CKR_OK) rv = caches_.Attach(FileOf(area), header.AreaSize(area));
  }
  if (rv != CKR_OK) return rv;

  distrust_caches_ = false;
  token_serial_ = header.serial;
  PublishEmptyToken(header);
  return CKR_OK;
}

CK_RV CardFileSystem::CheckCanChange(Area area, bool needs_bytes) const {
  if (!caches_.IsAttached(needs_bytes ? FileOf(area) : kDirectory)) return CKR_CANT_LOCK;
  if (!IsInStep() || (needs_bytes && !View(area).IsLoaded())) return CKR_DEVICE_ERROR;
  return IsRecognized() ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

// A process of another session may have written the card, and failed to push the ledger to this
// session. This process's view then is older than the newest ledger, and its changes would undo
// that write.
CK_RV CardFileSystem::CatchUpWithEverySession() {
  return caches_.CatchUpLedger() ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The ledger of every session must be cleared, or a process there could go on trusting its images
// of what is about to change.
CK_RV CardFileSystem::BeginWrite() {
  unfinished_flush_.reset();
  return caches_.ClearLedger();
}

// The write has succeeded whatever happens here: an unsealed ledger only costs a reading.
void CardFileSystem::EndWrite() { static_cast<void>(caches_.WriteLedger(seen_)); }

// Some other program may have moved the card out of our application.
CK_RV CardFileSystem::SelectDirectoryForWrite() {
  const CK_RV rv = Select(kDirectory);
  if (rv == CKR_OK) return CKR_OK;
  return card_.SelectApplication() == CKR_OK && Select(kDirectory) == CKR_OK ? CKR_OK : rv;
}

CK_RV CardFileSystem::WriteExtents() {
  for (const Area area : kAreas) {
    const Extents extents = View(area).DirtyExtents();
    if (extents.empty()) continue;
    if (const CK_RV rv = Select(FileOf(area)); rv != CKR_OK) return rv;
    for (const Extent& extent : extents) {
      const CK_RV rv = card_.UpdateBinary(extent.offset, extent.In(View(area).Image()));
      if (rv != CKR_OK) return rv;
    }
  }
  return CKR_OK;
}

CK_RV CardFileSystem::WriteEntries() {
  if (std::ranges::none_of(areas_, &RecordArea::HasDirectoryChanges)) return CKR_OK;
  if (const CK_RV rv = SelectDirectoryForWrite(); rv != CKR_OK) return rv;
  for (const Area area : kAreas) {
    if (!View(area).HasDirectoryChanges()) continue;
    const CK_RV rv = card_.UpdateBinary(DirectoryFile::OffsetOf(area), View(area).Table());
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Each image is emptied, also where this process has not attached it yet: another process may hold
// the old records' bytes in it.
void CardFileSystem::PublishEmptyToken(const CardHeader& header) {
  SetDirectory({.header = header});
  PublishDirectory();
  for (const Area area : kAreas) {
    const size_t size = View(area).Size();
    if (caches_.Attach(FileOf(area), size) == CKR_OK) SetArea(area, SecureBytes(size));
    PublishArea(area);
  }
  EndWrite();
}

}  // namespace qx
