/*
 * Implements the parts of a session that belong to no single kind of operation: its handle, its
 * state report and the rule for what may start while something else runs. The handle is the
 * object's own address, XORed with a mask, so it holds for as long as the object stays in place.
 */
#include "pkcs11/session.h"

namespace qx {

Session::Session(const SlotManager& slots, CK_SLOT_ID slot_id, bool read_write)
    : slots_(slots), slot_id_(slot_id), read_write_(read_write) {}

Session::~Session() = default;

CK_SESSION_HANDLE Session::GetHandle() const {
  return static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(this)) ^ SESSION_HANDLE_MASK;
}

CK_RV Session::GetSessionInfo(CK_SESSION_INFO_PTR info) const {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  Slot* slot = GetSlot();
  if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;

  // Takes no lock, so the state is judged from the shared counts as well as from our notices.
  slot->HeedMissedNotices();
  info->slotID = slot_id_;
  info->state = slot->GetSessionState(read_write_);
  info->flags = CKF_SERIAL_SESSION | (read_write_ ? CKF_RW_SESSION : 0);
  info->ulDeviceError = 0;
  return CKR_OK;
}

// One running partner is enough, whatever else runs. With digesting as partner, a lone search
// blocks the start, but a search beside a digest does not.
bool Session::MayStartBeside(unsigned partners) const {
  unsigned active = 0;
  if (search_) active |= kSearching;
  if (digest_) active |= kDigesting;
  if (encryption_ && !encryption_->drained) active |= kEncrypting;
  if (decryption_) active |= kDecrypting;
  if (signing_) active |= kSigning;
  if (verifying_) active |= kVerifying;
  return active == 0 || (active & partners) != 0;
}

}  // namespace qx
