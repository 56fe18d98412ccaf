// The engine behind a PKCS#11 session and a CryptoAPI context: the object search and the running
// cryptographic operations. It checks the bare pointers that it is given; spans it trusts.
//
// Except for the accessors and GetSessionInfo, the caller holds the slot's mutex.
#pragma once

#include <atomic>
#include <optional>

#include "pkcs11/engine/operations.h"
#include "token/objects/digest_object.h"
#include "token/slot_manager.h"

namespace qx {

// XOR undoes itself, so applying the mask to a handle again gives back the address. An object at
// 0x00500000 has the handle 0x7F79EE06.
inline constexpr CK_SESSION_HANDLE SESSION_HANDLE_MASK = 0x7F29EE06;

// Holds at most one operation of each kind, and an empty member means that none of that kind runs.
// Operations of different kinds can overlap, within what `MayStartBeside` allows.
class Session {
 public:
  Session(const SlotManager& slots, CK_SLOT_ID slot_id, bool read_write = true);
  // A copy would live at another address and so have another handle.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  virtual ~Session();

  [[nodiscard]] CK_SESSION_HANDLE GetHandle() const;
  // Readable without the slot's mutex, because the id is atomic.
  [[nodiscard]] CK_SLOT_ID SlotId() const { return slot_id_; }
  // Null when there is no slot of that id.
  [[nodiscard]] Slot* GetSlot() const { return slots_.FindByHandle(slot_id_); }
  [[nodiscard]] bool IsReadWrite() const { return read_write_; }
  // A snapshot: it carries the handle and the access mode by value, taken at the time of the call.
  [[nodiscard]] Requester AsRequester() const { return {GetHandle(), read_write_}; }
  // Answers CKR_TOKEN_NOT_PRESENT when no slot has the session's id.
  [[nodiscard]] CK_RV GetSessionInfo(CK_SESSION_INFO_PTR info) const;

  // --- Objects (session_objects.cpp) ---

  [[nodiscard]] CK_RV FindObjectsInit(Template entries);
  [[nodiscard]] CK_RV FindObjects(CK_OBJECT_HANDLE_PTR handles, CK_ULONG max, CK_ULONG_PTR count);
  [[nodiscard]] CK_RV FindObjectsFinal();
  [[nodiscard]] CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, std::span<CK_ATTRIBUTE> entries);
  [[nodiscard]] CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, Template entries);

  // --- Ciphers (session_cipher.cpp). Input and output may be the same buffer. ---

  [[nodiscard]] CK_RV EncryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  // The only way to encrypt with RSA; the multi-part calls answer CKR_MECHANISM_INVALID for it.
  [[nodiscard]] CK_RV Encrypt(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                              CK_ULONG_PTR out_length);
  [[nodiscard]] CK_RV EncryptUpdate(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                                    CK_ULONG_PTR out_length);
  // An operation that succeeds with a length of zero but is still held is marked as drained, and
  // then no longer stands in the way of others.
  [[nodiscard]] CK_RV EncryptFinal(CK_BYTE_PTR out, CK_ULONG_PTR out_length);
  // Needs a card in the slot for every mechanism, where `EncryptInit` asks for one only with
  // chained vendor mechanisms.
  [[nodiscard]] CK_RV DecryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  [[nodiscard]] CK_RV Decrypt(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                              CK_ULONG_PTR out_length);
  [[nodiscard]] CK_RV DecryptUpdate(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                                    CK_ULONG_PTR out_length);
  [[nodiscard]] CK_RV DecryptFinal(CK_BYTE_PTR out, CK_ULONG_PTR out_length);
  // End the operation, if one runs, and drop its pending bytes.
  void AbortEncryption();
  void AbortDecryption();

  // --- Digests (session_digest.cpp) ---

  [[nodiscard]] CK_RV DigestInit(const CK_MECHANISM* mechanism);
  [[nodiscard]] CK_RV Digest(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                             CK_ULONG_PTR out_length);
  [[nodiscard]] CK_RV DigestUpdate(const CK_BYTE* in, CK_ULONG length);
  [[nodiscard]] CK_RV DigestFinal(CK_BYTE_PTR out, CK_ULONG_PTR out_length);

  // --- Signatures (session_sign.cpp) ---

  [[nodiscard]] CK_RV SignInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  [[nodiscard]] CK_RV Sign(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                           CK_ULONG_PTR out_length);
  [[nodiscard]] CK_RV SignRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  [[nodiscard]] CK_RV SignRecover(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                                  CK_ULONG_PTR out_length);
  [[nodiscard]] CK_RV VerifyInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  [[nodiscard]] CK_RV Verify(const CK_BYTE* in, CK_ULONG length, const CK_BYTE* signature,
                             CK_ULONG signature_length);
  [[nodiscard]] CK_RV VerifyRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  [[nodiscard]] CK_RV VerifyRecover(const CK_BYTE* signature, CK_ULONG signature_length,
                                    CK_BYTE_PTR out, CK_ULONG_PTR out_length);

 protected:
  [[nodiscard]] const SlotManager& Slots() const { return slots_; }
  // For derived classes. It changes which slot `GetSlot` finds from then on, and leaves the
  // running operations as they are.
  void SetSlotId(CK_SLOT_ID slot_id) { slot_id_ = slot_id; }

 private:
  enum class Recovery : uint8_t { kWithout, kWith };

  // Whether nothing runs, or one of the SessionActiveOps in `partners` does.
  [[nodiscard]] bool MayStartBeside(unsigned partners) const;
  [[nodiscard]] CK_RV StartSigning(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE handle,
                                   Recovery recovery);
  [[nodiscard]] CK_RV FinishSigning(CallerInput in, CK_BYTE_PTR out, CK_ULONG_PTR out_length,
                                    Recovery recovery);
  [[nodiscard]] CK_RV StartVerifying(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE handle,
                                     Recovery recovery);

  // Not owned, so the slot manager has to outlive the session. `LibraryContext` sees to that by
  // declaring its slots before its session table.
  const SlotManager& slots_;
  // Atomic because the accessors read it without the mutex while `SetSlotId` may be writing.
  std::atomic<CK_SLOT_ID> slot_id_;
  // Fixed for the session's life; it selects the state and the CKF_RW_SESSION flag that
  // `GetSessionInfo` reports.
  const bool read_write_;

  std::unique_ptr<ObjectSearch> search_;
  std::unique_ptr<DigestObject> digest_;
  // May be set although nothing is left to encrypt: a drained operation stays here until it is
  // replaced or reset.
  std::optional<CipherOperation> encryption_;
  std::optional<CipherOperation> decryption_;
  std::optional<SignatureOperation> signing_;
  std::optional<SignatureOperation> verifying_;
};

}  // namespace qx
