// The token's header and records, kept in step between the card, the shared caches and this
// process. Three rules let the token be pulled, or a process be killed, at any moment:
//
//  - Changes are staged here. The caches only ever mirror the card, and are written after it.
//  - The ledger is cleared before the card is written and sealed again afterwards. If the writer
//    does not get that far, the next process to open the caches reads the card.
//  - A record's bytes reach the card before the entry that names them, and never overwrite bytes
//    that another entry names.
//
// The caller holds the slot's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "card/card_caches.h"
#include "card/card_files.h"
#include "card/card_header.h"
#include "card/directory.h"
#include "card/record_area.h"

namespace qx {

class CardFileSystem {
 public:
  CardFileSystem(CardFiles& card, const CardOwner& owner, bool first_process,
                 const TerminalServices& sessions)
      : card_(card), caches_(owner, sessions), distrust_caches_(first_process) {}

  // --- Reading (card_file_system.cpp). CardBase describes these. ---

  [[nodiscard]] CK_RV Open(bool announce);
  // The directory must be usable.
  [[nodiscard]] CK_RV OpenArea(Area area);
  [[nodiscard]] bool IsUsable(CardFileIndex file);
  [[nodiscard]] bool Resync(CardFileIndex file);
  void Close();

  // The header as last read, also of a card that was refused or whose caches have been closed.
  [[nodiscard]] const CardHeader& Header() const { return directory_.header; }
  [[nodiscard]] bool IsRecognized() const { return token_serial_ && Header().IsOfThisEdition(); }
  [[nodiscard]] const RecordArea& View(Area area) const { return areas_[IndexOf(area)]; }
  // Counts how often this process's view of a file has been rebuilt.
  [[nodiscard]] uint32_t Version(CardFileIndex file) const { return versions_[IndexOf(file)]; }

  // --- Writing (card_file_system_write.cpp) ---

  [[nodiscard]] CK_RV AllocateRecord(Area area, ByteView record, RecordOffset& offset);
  [[nodiscard]] CK_RV FreeRecord(Area area, RecordOffset offset);
  [[nodiscard]] CK_RV RewriteRecord(Area area, RecordOffset& offset, ByteView record);
  [[nodiscard]] CK_RV Flush();
  void DiscardChanges();
  // Before a write is built on this process's view, which a process of another session may have
  // overtaken without getting its push through. CKR_DEVICE_ERROR when it has: the next call
  // catches up. CKR_FUNCTION_FAILED when some session could not be looked at.
  [[nodiscard]] CK_RV CheckIsNewest();

  // For these two the directory must be usable. A failure leaves nothing to be written later.
  [[nodiscard]] CK_RV WriteHeader(const CardHeader& header);
  [[nodiscard]] CK_RV EraseRecords(const CardHeader& new_header);
  // Overwrites the whole file of an area that names no record, with the zeros that its cache shows.
  // Writing the private one needs the user's PIN.
  [[nodiscard]] CK_RV WipeArea(Area area);

  // Before formatting: waits until no process has the caches open.
  [[nodiscard]] CK_RV ReleaseCardCaches();
  // After formatting: makes the caches of an empty token.
  [[nodiscard]] CK_RV CreateCaches(const CardHeader& header);

 private:
  static constexpr std::array kAreas = {Area::kPublic, Area::kPrivate};
  RecordArea& Edit(Area area) { return areas_[IndexOf(area)]; }

  [[nodiscard]] CK_RV OpenDirectory();
  [[nodiscard]] CK_RV ReadDirectory(DirectoryFile& directory, bool& whole);
  [[nodiscard]] CK_RV FillDirectory();
  [[nodiscard]] CK_RV CheckIsOurToken(const CardHeader& cached);
  [[nodiscard]] CK_RV FillArea(Area area);
  [[nodiscard]] CK_RV Select(CardFileIndex file);

  void CatchUp();
  [[nodiscard]] bool IsInStep() const;
  [[nodiscard]] std::optional<DirectoryFile> CachedDirectory(CacheSeal seal);
  void SetDirectory(const DirectoryFile& directory);
  void SetArea(Area area, SecureBytes bytes);
  void LoadAreaFromCache(Area area, CacheSeal seal);
  void MarkRebuilt(CardFileIndex file) { ++versions_[IndexOf(file)]; }
  void PublishDirectory();
  void PublishArea(Area area);

  [[nodiscard]] CK_RV CheckCanChange(Area area, bool needs_bytes) const;
  [[nodiscard]] CK_RV CatchUpWithEverySession();
  [[nodiscard]] CK_RV BeginWrite();
  void EndWrite();
  [[nodiscard]] CK_RV SelectDirectoryForWrite();
  [[nodiscard]] CK_RV WriteExtents();
  [[nodiscard]] CK_RV WriteEntries();
  void PublishEmptyToken(const CardHeader& header);

  CardFiles& card_;
  CardCaches caches_;
  bool distrust_caches_;  // Until the first opening, in the machine's first process.

  // The serial number in the header, once that is known to be this very card's.
  std::optional<TokenSerial> token_serial_;
  DirectoryFile directory_{};  // As on the card, without the staged changes.
  std::array<RecordArea, kAreas.size()> areas_;

  CacheLedger seen_;  // What the view above was built from.
  std::array<uint32_t, kCardFileCount> versions_{};
  std::array<uint32_t, kCardFileCount> reported_versions_{};  // By Resync.
  // The ledger's sequence after an unfinished Flush. While it stands, nobody has written since.
  std::optional<uint32_t> unfinished_flush_;
};

}  // namespace qx
