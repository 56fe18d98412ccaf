// One RSA operation with PKCS#1 padding, on a session of its own: it neither disturbs nor is
// refused by a context's running cipher, and whatever its outcome it leaves nothing behind.
//
// Numbers are big-endian. The caller holds the slot's mutex.
#pragma once

#include "pkcs11/session.h"

namespace qx {

class RsaSession {
 public:
  RsaSession(const SlotManager& slots, CK_SLOT_ID slot_id, const Obj_base& key)
      : session_(slots, slot_id), key_(key.Handle()) {}

  [[nodiscard]] CK_RV Sign(ByteView data, SecureBytes& signature) &&;
  [[nodiscard]] CK_RV Verify(ByteView data, ByteView signature) &&;
  // Tells a key that the session would not take from an encryption that failed.
  struct Outcome {
    bool started;
    CK_RV rv;
  };
  [[nodiscard]] Outcome Encrypt(ByteView plain, SecureBytes& encrypted) &&;
  [[nodiscard]] CK_RV Decrypt(ByteView encrypted, SecureBytes& plain) &&;

 private:
  Session session_;
  CK_OBJECT_HANDLE key_;
};

}  // namespace qx
