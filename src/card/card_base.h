// The token's chip as the rest of the library sees it: its commands, which a concrete card
// supplies, and the file system and token information that are built on them.
//
// The caller holds the owning slot's mutex.
#pragma once

#include <memory>
#include <string>

#include "card/card_files.h"
#include "card/card_owner.h"
#include "card/card_types.h"
#include "platform/bytes.h"
#include "platform/cryptoki.h"
#include "platform/edition_profile.h"

namespace qx {

class CardFileSystem;

class CardBase : protected CardFiles {
 public:
  CardBase(const CardBase&) = delete;
  CardBase& operator=(const CardBase&) = delete;
  virtual ~CardBase();

  // --- The device ---

  [[nodiscard]] virtual CK_RV Open() = 0;
  [[nodiscard]] virtual CK_RV ReadCustomerCode(CustomerCode& code) = 0;
  [[nodiscard]] CK_RV SelectFile(uint16_t file_id);
  [[nodiscard]] virtual CK_RV GenerateRandom(MutableByteView out) = 0;

  // --- Mechanisms ---

  [[nodiscard]] CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) const;
  [[nodiscard]] CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) const;
  [[nodiscard]] bool IsHardwareMechanism(CK_MECHANISM_TYPE type) const;

  // --- PINs. A view with a null pointer is refused with CKR_ARGUMENTS_BAD. ---

  [[nodiscard]] virtual CK_RV VerifyPin(CK_USER_TYPE user, ByteView pin) = 0;
  [[nodiscard]] virtual CK_RV ChangePin(CK_USER_TYPE user, ByteView old_pin, ByteView new_pin) = 0;
  [[nodiscard]] virtual CK_RV InitUserPin(ByteView pin) = 0;
  [[nodiscard]] CK_RV GetPinRetryInfo(PinRetryInfo& info);

  // --- RSA key files. Numbers are big-endian. ---

  [[nodiscard]] uint8_t GetKeyPairCount() const;
  [[nodiscard]] virtual CK_RV GenerateRsaKeyPair(uint8_t index, uint32_t modulus_bits) = 0;
  [[nodiscard]] virtual CK_RV ReadRsaPublicKey(uint8_t index, RsaPublicNumbers& key) = 0;
  [[nodiscard]] virtual CK_RV WriteRsaPublicKey(uint8_t index, ByteView n, ByteView e) = 0;
  // `d` is padded to the length of the modulus. The card computes without the primes.
  [[nodiscard]] virtual CK_RV WriteRsaPrivateKey(uint8_t index, ByteView e, ByteView d) = 0;
  // The raw operation. `out` is as long as `in`, and may be the same buffer.
  [[nodiscard]] virtual CK_RV RsaPrivateOperation(uint8_t index, ByteView in,
                                                  MutableByteView out) = 0;

  // --- Vendor ciphers, over whole 16-byte blocks. ---

  [[nodiscard]] virtual CK_RV LoadSsf33Key(uint8_t key_id, ByteView key) = 0;
  [[nodiscard]] virtual CK_RV Ssf33Encrypt(uint8_t key_id, ByteView in, MutableByteView out) = 0;
  [[nodiscard]] virtual CK_RV Ssf33Decrypt(uint8_t key_id, ByteView in, MutableByteView out) = 0;
  [[nodiscard]] virtual CK_RV LoadScb2Key(uint8_t key_id, ByteView key) = 0;
  [[nodiscard]] virtual CK_RV Scb2Encrypt(uint8_t key_id, ByteView in, MutableByteView out) = 0;
  [[nodiscard]] virtual CK_RV Scb2Decrypt(uint8_t key_id, ByteView in, MutableByteView out) = 0;

  // --- Caches, shared by every process ---

  // Attaches the directory and the public area, reading the card only if nobody has. With
  // `announce` the other processes rebuild their view as well.
  [[nodiscard]] CK_RV OpenCaches(bool announce);
  // The same for the private area. The user must have logged in.
  [[nodiscard]] CK_RV OpenPrivateCache();
  // False until the cache has been opened, and again when it may no longer match the card because
  // a writer failed or died. Opening it again puts that right. Cheap.
  [[nodiscard]] bool IsCacheUsable(CardFileIndex file);
  // Catches up with what other processes wrote. True if this process's view of the file has been
  // rebuilt since the last call, for that or any other reason. Cheap if not.
  bool ResyncCache(CardFileIndex file);
  // For a token that has left.
  void DetachCaches();
  // For a token that another process is about to format, and which gets new PINs too.
  void CloseCaches();

  // --- Records ---
  //
  // Changes are staged in this process and show in RecordMap at once. Flush writes them to the card
  // and only then to the shared caches. DiscardChanges forgets whatever has not been flushed.
  //
  // A change that rests on an outdated view could hit the wrong record, so it is refused with
  // CKR_DEVICE_ERROR: catch up after taking the slot's mutex. After a failed Flush, either flush
  // again or discard and reopen the caches. Freed bytes can be used again once Flush has run.

  [[nodiscard]] const Records& RecordMap(Area area) const;
  // Changes whenever the area's record map is rebuilt or emptied, by whichever call; not when this
  // process stages or flushes a change of its own.
  [[nodiscard]] uint32_t RecordsVersion(Area area) const;
  // Whether the area's directory names any record. Known without a login.
  [[nodiscard]] bool HasRecords(Area area) const;
  [[nodiscard]] CK_RV AllocateRecord(Area area, ByteView record, RecordOffset& offset);
  [[nodiscard]] CK_RV FreeRecord(Area area, RecordOffset offset);
  // Whenever the token is pulled, the card holds either the old record or the new one, whole.
  [[nodiscard]] CK_RV RewriteRecord(Area area, RecordOffset& offset, ByteView record);
  [[nodiscard]] CK_RV Flush();
  void DiscardChanges();
  // Whether a write may be built on this process's view (CardFileSystem::CheckIsNewest).
  [[nodiscard]] CK_RV CheckIsNewest();

  // --- Token information and administration ---

  // Whether the header is that of a token of this edition.
  [[nodiscard]] bool IsRecognized() const;
  [[nodiscard]] CK_RV GetTokenInfo(CK_TOKEN_INFO& info);
  [[nodiscard]] std::string LabelText() const;
  [[nodiscard]] std::string SerialText() const;

  // These bring the header up to date themselves. A label is read up to a NUL or 32 characters.
  // InitToken overwrites the private area and the private half of every key file, and leaves the
  // card logged in with the default user PIN.
  [[nodiscard]] CK_RV InitToken(ByteView so_pin, const char* label);
  [[nodiscard]] CK_RV SetTokenLabel(const char* label);
  [[nodiscard]] CK_RV ClearPinToBeChanged(CK_USER_TYPE user);
  [[nodiscard]] virtual CK_RV FormatCard(const FormatParams* params) = 0;

 protected:
  CardBase(CardOwner& owner, bool first_process);

  // The device's own lock, which keeps a run of commands together. Recursive.
  [[nodiscard]] virtual CK_RV Lock() = 0;
  virtual void Unlock() = 0;
  // The maximum number of tries in the high nibble, the tries left in the low one.
  [[nodiscard]] virtual CK_RV ReadPinRetryByte(CK_USER_TYPE user, uint8_t& tries) = 0;

  // Turns the card's verdict on a PIN into a result, and notes it for GetPinRetryInfo.
  [[nodiscard]] CK_RV NotePinStatus(CK_USER_TYPE user, uint16_t status);
  void ForgetPinStatus() { pin_flags_ = 0; }

  [[nodiscard]] CardOwner& Owner() const { return owner_; }
  [[nodiscard]] CardFileSystem& FileSystem() const { return *file_system_; }

 private:
  [[nodiscard]] CK_RV EnsureCachesOpen();
  // Overwrites the private halves of all key files and the whole private area.
  [[nodiscard]] CK_RV WipePrivateData();

  CardOwner& owner_;
  const std::unique_ptr<CardFileSystem> file_system_;
  // What the PIN commands have learnt since the token information was last rebuilt.
  CK_FLAGS pin_flags_ = 0;
};

}  // namespace qx
