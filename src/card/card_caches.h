// The shared memory through which all processes see one token: an image of each of its three files,
// and a ledger that says which of the images match the card.
//
// An image counts only while the ledger holds a seal whose checksum fits it. So a block that is
// new, half filled, damaged or left behind by another session is never mistaken for the card's
// contents, and clearing the ledger withdraws all three at once, attached or not.
//
// The caller holds the slot's mutex, which keeps every other process's writer away. The CopyMender
// writes copies without it, under the block's own lock only, so a reader without that lock may
// find a copy in the middle of being pushed. That is safe: an image counts only when the checksum
// of its seal fits, which a half-written image or ledger fails, and every writer first brings the
// ledger to the newest copy under the ledger's lock, so that it never builds on a half-pushed one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "card/card_owner.h"
#include "card/card_types.h"
#include "platform/bytes.h"
#include "platform/cryptoki.h"
#include "platform/shared_block.h"
#include "platform/wait.h"

namespace qx {

inline constexpr size_t kCardFileCount = 3;

#pragma pack(push, 1)
struct CacheSeal {
  // Changes whenever the processes have to rebuild their view of the file. 0 for no seal.
  uint32_t version = 0;
  uint64_t checksum = 0;

  [[nodiscard]] bool IsSet() const { return version != 0; }
  bool operator==(const CacheSeal&) const = default;
};

struct CacheLedger {
  std::array<CacheSeal, kCardFileCount> seals;

  CacheSeal& operator[](CardFileIndex file) { return seals[IndexOf(file)]; }
  const CacheSeal& operator[](CardFileIndex file) const { return seals[IndexOf(file)]; }
  bool operator==(const CacheLedger&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(CacheLedger) == 36);

class CardCaches {
 public:
  CardCaches(const CardOwner& owner, const TerminalServices& sessions)
      : owner_(owner), sessions_(sessions) {}

  // Opens or creates a file's image, and the ledger with it. CKR_HOST_MEMORY on failure, which
  // includes finding a block of another size.
  [[nodiscard]] CK_RV Attach(CardFileIndex file, size_t size);
  [[nodiscard]] bool IsAttached(CardFileIndex file) const { return Image(file).IsAttached(); }
  void Close();
  // Closes, and waits until the other processes have too, so that the sizes can change.
  // CKR_CANT_LOCK when one of them has not within some seconds.
  [[nodiscard]] CK_RV Release();

  // Takes no lock and makes no system call. Has no seals while detached.
  [[nodiscard]] CacheLedger ReadLedger() const;
  // A push that misses another session's copy is made up for later.
  [[nodiscard]] CK_RV WriteLedger(const CacheLedger& ledger);
  // Withdraws every image in every session, before the card is written. CKR_FUNCTION_FAILED when
  // the ledger of some session could not be reached, which would go on vouching for its images.
  [[nodiscard]] CK_RV ClearLedger();
  // Brings this session's ledger to the newest of all sessions', where a push of another session
  // missed it. False when some session's could not be looked at.
  [[nodiscard]] bool CatchUpLedger();
  // Counts the writes of the ledger, by any process.
  [[nodiscard]] uint32_t LedgerSequence() const { return ledger_.Sequence(); }

  // A copy of the image, if it is attached and is the one that `seal` was made for.
  [[nodiscard]] std::optional<SecureBytes> Read(CardFileIndex file, CacheSeal seal);
  // Gives the seal to enter into the ledger. If the image cannot be written the seal does not fit
  // it, and whoever needs the file next reads the card.
  [[nodiscard]] CacheSeal Write(CardFileIndex file, ByteView contents);
  // The same image under a new version. Where there is no seal, there still is none.
  [[nodiscard]] CacheSeal Renew(CacheSeal seal) const;

 private:
  [[nodiscard]] SharedBlock& Image(CardFileIndex file) { return images_[IndexOf(file)]; }
  [[nodiscard]] const SharedBlock& Image(CardFileIndex file) const {
    return images_[IndexOf(file)];
  }
  [[nodiscard]] SharedBlock NewBlock() const { return {OsInfo::Current(), sessions_}; }
  [[nodiscard]] bool WaitUntilGone(const std::string& name, const Deadline& deadline) const;
  [[nodiscard]] uint32_t CurrentTokenNumber() const;
  [[nodiscard]] std::string BlockName(size_t index) const;
  [[nodiscard]] uint32_t NextVersion() const;

  const CardOwner& owner_;
  const TerminalServices& sessions_;
  uint32_t token_number_ = 0;  // Fixed while attached, so that all four blocks are one token's.
  SharedBlock ledger_ = NewBlock();
  std::array<SharedBlock, kCardFileCount> images_ = {NewBlock(), NewBlock(), NewBlock()};
};

}  // namespace qx
