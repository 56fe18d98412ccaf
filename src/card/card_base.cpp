/*
 * Builds the token's operations from the commands of a concrete card and from the file system,
 * which reaches the card through the CardFiles side of this same object. Cache and record calls
 * mostly pass straight through. Calls that change the header first make sure that the caches are
 * open, then alter a copy and hand it to the file system to write. What PIN commands report
 * gathers in pin_flags_, apart from the header's own flags, until something here forgets it.
 */
#include "card/card_base.h"

#include <algorithm>
#include <array>

#include "card/card_file_system.h"
#include "card/card_header.h"
#include "card/pin.h"
#include "platform/scope_exit.h"

namespace qx {
namespace {

// The private half that InitToken leaves in every key file: the public exponent and the length of
// the shell that formatting made, and a private exponent of zeros, which computes nothing.
constexpr std::array<uint8_t, 3> kWipedKeyExponent = {0x01, 0x00, 0x01};
constexpr size_t kWipedKeySize = 128;

}  // namespace

// The file system gets its reference before the concrete card is constructed, so its constructor
// must not send commands through it.
CardBase::CardBase(CardOwner& owner, bool first_process)
    : owner_(owner),
      file_system_(std::make_unique<CardFileSystem>(static_cast<CardFiles&>(*this), owner,
                                                    first_process, TerminalServices::System())) {}

// Defined here because unique_ptr needs the complete CardFileSystem to delete it.
CardBase::~CardBase() = default;

CK_RV CardBase::SelectFile(uint16_t file_id) {
  size_t size = 0;
  return SelectFileSize(file_id, size);
}

// --- PINs and keys ---

CK_RV CardBase::GetPinRetryInfo(PinRetryInfo& info) {
  uint8_t user = 0;
  uint8_t so = 0;
  if (const CK_RV rv = ReadPinRetryByte(CKU_USER, user); rv != CKR_OK) return rv;
  if (const CK_RV rv = ReadPinRetryByte(CKU_SO, so); rv != CKR_OK) return rv;

  const CK_FLAGS flags = IsRecognized() ? BuildTokenInfo(file_system_->Header()).flags : 0;
  // A retry byte of 0xA3 stands for ten tries at most and three left. On a token that is not
  // recognized the tries are still reported, but the header adds no flags.
  info = {.so_max_tries = MaxTries(so),
          .so_tries_left = TriesLeft(so),
          .user_max_tries = MaxTries(user),
          .user_tries_left = TriesLeft(user),
          .token_flags = flags | pin_flags_};
  return CKR_OK;
}

CK_RV CardBase::NotePinStatus(CK_USER_TYPE user, uint16_t status) {
  return ApplyPinStatus(user, status, pin_flags_);
}

// The count comes from the token's header, so it is capped before it bounds a loop over key files.
uint8_t CardBase::GetKeyPairCount() const {
  return std::min(file_system_->Header().key_pair_count, kMaxKeyPairs);
}

// --- Caches ---

CK_RV CardBase::OpenCaches(bool announce) {
  if (const CK_RV rv = Open(); rv != CKR_OK) return rv;
  if (const CK_RV rv = Lock(); rv != CKR_OK) return rv;
  // Set up only once Lock has succeeded, so a failed lock is not released. The lock spans the
  // selection of the application and the reads that depend on it.
  const ScopeExit unlock([this] { Unlock(); });
  if (const CK_RV rv = SelectApplication(); rv != CKR_OK) return rv;
  return file_system_->Open(announce);
}

CK_RV CardBase::EnsureCachesOpen() {
  // The check also catches up with what other processes wrote, so a header read after this call is
  // not an outdated one.
  return IsCacheUsable(CardFileIndex::kDirectory) ? CKR_OK : OpenCaches(/*announce=*/false);
}

CK_RV CardBase::OpenPrivateCache() {
  // The directory has to come first: it gives the private area's size and tells which parts of it
  // hold records.
  if (const CK_RV rv = EnsureCachesOpen(); rv != CKR_OK) return rv;
  return file_system_->OpenArea(Area::kPrivate);
}

bool CardBase::IsCacheUsable(CardFileIndex file) { return file_system_->IsUsable(file); }

bool CardBase::ResyncCache(CardFileIndex file) {
  const bool rebuilt = file_system_->Resync(file);
  // The rebuilt directory brings a header with flags of its own, so what was noted beside the old
  // one no longer counts.
  if (rebuilt && file == CardFileIndex::kDirectory) ForgetPinStatus();
  return rebuilt;
}

void CardBase::DetachCaches() { file_system_->Close(); }

void CardBase::CloseCaches() {
  DetachCaches();
  ForgetPinStatus();
}

// --- Records ---

const Records& CardBase::RecordMap(Area area) const { return file_system_->View(area).RecordMap(); }

uint32_t CardBase::RecordsVersion(Area area) const { return file_system_->Version(FileOf(area)); }

bool CardBase::HasRecords(Area area) const { return file_system_->View(area).HasRecords(); }

CK_RV CardBase::AllocateRecord(Area area, ByteView record, RecordOffset& offset) {
  return file_system_->AllocateRecord(area, record, offset);
}

CK_RV CardBase::FreeRecord(Area area, RecordOffset offset) {
  return file_system_->FreeRecord(area, offset);
}

CK_RV CardBase::RewriteRecord(Area area, RecordOffset& offset, ByteView record) {
  return file_system_->RewriteRecord(area, offset, record);
}

CK_RV CardBase::Flush() { return file_system_->Flush(); }

void CardBase::DiscardChanges() { file_system_->DiscardChanges(); }

CK_RV CardBase::CheckIsNewest() { return file_system_->CheckIsNewest(); }

// --- Token information and administration ---

bool CardBase::IsRecognized() const { return file_system_->IsRecognized(); }

CK_RV CardBase::GetTokenInfo(CK_TOKEN_INFO& info) {
  // Happens even if the token turns out not to be recognized. GetPinRetryInfo then reports the
  // header's flags alone until another PIN command adds to them.
  ForgetPinStatus();
  if (!IsRecognized()) return CKR_TOKEN_NOT_RECOGNIZED;
  info = BuildTokenInfo(file_system_->Header());
  info.ulFreePublicMemory = file_system_->View(Area::kPublic).FreeBytes();
  info.ulFreePrivateMemory = file_system_->View(Area::kPrivate).FreeBytes();
  return CKR_OK;
}

std::string CardBase::LabelText() const { return file_system_->Header().LabelText(); }

std::string CardBase::SerialText() const { return file_system_->Header().SerialText(); }

CK_RV CardBase::InitToken(ByteView so_pin, const char* label) {
  if (so_pin.data() == nullptr || label == nullptr) return CKR_ARGUMENTS_BAD;
  if (const CK_RV rv = EnsureCachesOpen(); rv != CKR_OK) return rv;
  if (!IsRecognized()) return CKR_TOKEN_NOT_RECOGNIZED;
  // Nothing on the card is erased before the SO PIN has been accepted.
  if (const CK_RV rv = VerifyPin(CKU_SO, so_pin); rv != CKR_OK) return rv;

  CardHeader header = file_system_->Header();
  // An assignment, not an OR: the other flags of the old header are dropped.
  header.flags = CKF_USER_PIN_TO_BE_CHANGED;
  header.label = MakeTokenLabel(label);
  // The records go first: the default PIN is no secret.
  if (const CK_RV rv = file_system_->EraseRecords(header); rv != CKR_OK) return rv;
  if (const CK_RV rv = InitUserPin(AsBytes(kDefaultUserPin)); rv != CKR_OK) return rv;
  return WipePrivateData();
}

// Only the user may write private keys and the private area. Each run wipes all of both, so a run
// that was cut short leaves nothing that the next one misses.
CK_RV CardBase::WipePrivateData() {
  // Works because InitToken has just set this PIN, so the wipe cannot move ahead of InitUserPin.
  if (const CK_RV rv = VerifyPin(CKU_USER, AsBytes(kDefaultUserPin)); rv != CKR_OK) return rv;
  const Bytes zeros(kWipedKeySize);
  // With no key pairs the loop does nothing and the private area is still wiped. A failure ends
  // the run at once, with the later key files and the area untouched.
  for (uint8_t index = 0; index < GetKeyPairCount(); ++index) {
    if (const CK_RV rv = WriteRsaPrivateKey(index, kWipedKeyExponent, zeros); rv != CKR_OK) {
      return rv;
    }
  }
  return file_system_->WipeArea(Area::kPrivate);
}

CK_RV CardBase::SetTokenLabel(const char* label) {
  if (label == nullptr) return CKR_ARGUMENTS_BAD;
  if (const CK_RV rv = EnsureCachesOpen(); rv != CKR_OK) return rv;

  CardHeader header = file_system_->Header();
  header.label = MakeTokenLabel(label);
  if (const CK_RV rv = file_system_->WriteHeader(header); rv != CKR_OK) return rv;
  // Posted only after the header has been written, so a failed write announces nothing.
  owner_.PostNotice(SLOT_EVENT_LABEL_CHANGED, 0);
  return CKR_OK;
}

CK_RV CardBase::ClearPinToBeChanged(CK_USER_TYPE user) {
  if (const CK_RV rv = EnsureCachesOpen(); rv != CKR_OK) return rv;

  // Any user type other than CKU_USER is taken for the SO.
  const uint32_t flag = user == CKU_USER ? CKF_USER_PIN_TO_BE_CHANGED : CKF_SO_PIN_TO_BE_CHANGED;
  CardHeader header = file_system_->Header();
  // A flag that is already clear costs no write to the card.
  if ((header.flags & flag) == 0) return CKR_OK;
  header.flags &= ~flag;
  return file_system_->WriteHeader(header);
}

}  // namespace qx
