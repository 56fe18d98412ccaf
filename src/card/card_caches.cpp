#include "card/card_caches.h"

#include <algorithm>
#include <cstdio>

#include "platform/byte_reader.h"
#include "platform/edition_profile.h"
#include "platform/wait.h"
#include "platform/windows.h"

namespace qx {
namespace {

constexpr size_t kLedgerIndex = kCardFileCount;

// Another process lets go as soon as it runs and hears of the format, or finds it in the shared
// slot table. One that does not run at all must not hold up the format, and every user of the token
// with it, for longer than this.
constexpr DWORD kReleaseLimitMs = 10'000;
constexpr DWORD kReleasePauseMs = 100;

// FNV-1a. It guards against accidents only: whoever can write an image can write the ledger.
uint64_t Checksum(ByteView bytes) {
  uint64_t hash = 0xCBF29CE484222325;
  for (const uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001B3;
  return hash;
}

CK_RV AttachBlock(SharedBlock& block, const std::string& name, size_t size) {
  if (block.IsAttached() && block.Data().size() == size) return CKR_OK;
  block.Close();
  if (block.Create(name, size, /*reset_sequence=*/false) != PlatformResult::kOk ||
      block.Data().size() != size) {
    block.Close();
    return CKR_HOST_MEMORY;
  }
  block.SyncFromNewestSession();
  return CKR_OK;
}

// Where the push misses a copy, the process's CopyMender makes up for it.
std::optional<PlatformResult> WriteBlock(SharedBlock& block, ByteView contents) {
  const SharedBlockLockGuard lock(block);
  if (!lock || block.Data().size() != contents.size()) return std::nullopt;
  const PlatformResult seen = block.CatchUp();
  std::ranges::copy(contents, block.Data().begin());
  const PlatformResult pushed = block.Publish();
  return ReachedEveryCopy(seen) ? pushed : seen;
}

}  // namespace

CK_RV CardCaches::Attach(CardFileIndex file, size_t size) {
  if (!ledger_.IsAttached()) token_number_ = CurrentTokenNumber();
  const CK_RV rv = AttachBlock(ledger_, BlockName(kLedgerIndex), sizeof(CacheLedger));
  if (rv != CKR_OK) return rv;
  return AttachBlock(Image(file), BlockName(IndexOf(file)), size);
}

void CardCaches::Close() {
  ledger_.Close();
  for (SharedBlock& image : images_) image.Close();
}

CK_RV CardCaches::Release() {
  Close();
  token_number_ = CurrentTokenNumber();
  const Deadline deadline(kReleaseLimitMs);
  for (size_t index = 0; index < kCardFileCount; ++index) {
    if (!WaitUntilGone(BlockName(index), deadline)) return CKR_CANT_LOCK;
  }
  return CKR_OK;
}

CacheLedger CardCaches::ReadLedger() const {
  return ByteReader(ledger_.Data()).Read<CacheLedger>();
}

CK_RV CardCaches::WriteLedger(const CacheLedger& ledger) {
  return WriteBlock(ledger_, BytesOf(ledger)) ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV CardCaches::ClearLedger() {
  const std::optional<PlatformResult> written = WriteBlock(ledger_, BytesOf(CacheLedger{}));
  if (!written) return CKR_CANT_LOCK;
  return ReachedEveryCopy(*written) ? CKR_OK : CKR_FUNCTION_FAILED;
}

bool CardCaches::CatchUpLedger() {
  const SharedBlockLockGuard lock(ledger_);
  return lock && ReachedEveryCopy(ledger_.CatchUp());
}

std::optional<SecureBytes> CardCaches::Read(CardFileIndex file, CacheSeal seal) {
  if (!seal.IsSet() || !IsAttached(file)) return std::nullopt;
  SharedBlock& image = Image(file);
  const SharedBlockLockGuard lock(image);
  if (!lock) return std::nullopt;

  // The copy is what gets checked: the shared bytes could change between the check and their use.
  SecureBytes contents(image.Data().begin(), image.Data().end());
  if (Checksum(contents) != seal.checksum) {
    // This session's copy may have missed the push of another session that went with the seal.
    (void)image.CatchUp();
    contents = SecureBytes(image.Data().begin(), image.Data().end());
    if (Checksum(contents) != seal.checksum) return std::nullopt;
  }
  return contents;
}

CacheSeal CardCaches::Write(CardFileIndex file, ByteView contents) {
  WriteBlock(Image(file), contents);
  return {.version = NextVersion(), .checksum = Checksum(contents)};
}

CacheSeal CardCaches::Renew(CacheSeal seal) const {
  if (seal.IsSet()) seal.version = NextVersion();
  return seal;
}

bool CardCaches::WaitUntilGone(const std::string& name, const Deadline& deadline) const {
  for (;;) {
    if (NewBlock().Open(name, /*reset_sequence=*/false) != PlatformResult::kOk) return true;
    const DWORD remaining_ms = deadline.RemainingMs();
    if (remaining_ms == 0) return false;
    Sleep(std::min(remaining_ms, kReleasePauseMs));
  }
}

// Tells this token from those in the other slots, and from its predecessors in this one.
uint32_t CardCaches::CurrentTokenNumber() const {
  return static_cast<uint32_t>(owner_.Id()) | owner_.Generation() << 8;
}

std::string CardCaches::BlockName(size_t index) const {
  std::array<char, 64> name{};
  static_cast<void>(std::snprintf(name.data(), name.size(), "%s_%X_%X", kEdition.guid,
                                  token_number_, static_cast<unsigned>(index)));
  return name.data();
}

// The ledger's sequence is never reset, so no version comes round again while a process remembers.
uint32_t CardCaches::NextVersion() const { return std::max<uint32_t>(LedgerSequence() + 1, 1); }

}  // namespace qx
