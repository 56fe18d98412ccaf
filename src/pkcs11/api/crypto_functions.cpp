// Encryption, decryption, digests, signatures and random numbers. The session does the work and
// checks the pointers.

#include "pkcs11/api/caller_arrays.h"
#include "pkcs11/api/entry_frame.h"

namespace qx {
extern "C" {

// Hands each cryptographic call to the session found by `handle`, with the arguments as they came
// and under the slot's mutex, and returns the session's code. An operation runs over several
// calls: the Init call names the mechanism and any key, and the later calls carry only the handle,
// so the session is what links them. The mutex is taken anew for each call and not held between
// them, so threads that share a session must keep their own order. Random numbers are the
// exception, since the card makes them and no operation is needed.
CK_RV C_EncryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  // Without a Needs argument the frame takes kNothing, so it neither asks whether C_Initialize was
  // called nor refreshes the slot's objects. An unknown handle therefore gives
  // CKR_SESSION_HANDLE_INVALID even before initialisation.
  return WithLockedSession(handle,
                           [&](Session& session) { return session.EncryptInit(mechanism, key); });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                CK_ULONG_PTR out_length) {
  // The lambda may capture the parameters by reference, because the frame runs it before it
  // returns and never stores it.
  return WithLockedSession(
      handle, [&](Session& session) { return session.Encrypt(in, length, out, out_length); });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_length) {
  return WithLockedSession(
      handle, [&](Session& session) { return session.EncryptUpdate(in, length, out, out_length); });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
  // Only output goes through here. The input was handed over by earlier calls, which each held the
  // lock for themselves.
  return WithLockedSession(handle,
                           [&](Session& session) { return session.EncryptFinal(out, out_length); });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return WithLockedSession(handle,
                           [&](Session& session) { return session.DecryptInit(mechanism, key); });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                CK_ULONG_PTR out_length) {
  return WithLockedSession(
      handle, [&](Session& session) { return session.Decrypt(in, length, out, out_length); });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_length) {
  return WithLockedSession(
      handle, [&](Session& session) { return session.DecryptUpdate(in, length, out, out_length); });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
  // An exception thrown inside the session's method ends in the frame as CKR_GENERAL_ERROR, so it
  // never crosses the C boundary into the caller.
  return WithLockedSession(handle,
                           [&](Session& session) { return session.DecryptFinal(out, out_length); });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism) {
  return WithLockedSession(handle, [&](Session& session) { return session.DigestInit(mechanism); });
}

CK_RV C_Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
               CK_ULONG_PTR out_length) {
  return WithLockedSession(
      handle, [&](Session& session) { return session.Digest(in, length, out, out_length); });
}

// Has no output parameters: what has been hashed so far stays with the session until C_DigestFinal
// asks for the result.
CK_RV C_DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG length) {
  return WithLockedSession(handle,
                           [&](Session& session) { return session.DigestUpdate(in, length); });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
  return WithLockedSession(handle,
                           [&](Session& session) { return session.DigestFinal(out, out_length); });
}

CK_RV C_SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return WithLockedSession(handle,
                           [&](Session& session) { return session.SignInit(mechanism, key); });
}

CK_RV C_Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
             CK_ULONG_PTR out_length) {
  return WithLockedSession(
      handle, [&](Session& session) { return session.Sign(in, length, out, out_length); });
}

// Recovery has an Init call of its own, apart from C_SignInit, because in PKCS#11 it is a separate
// operation: the data can be got back from the signature itself.
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE key) {
  return WithLockedSession(
      handle, [&](Session& session) { return session.SignRecoverInit(mechanism, key); });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                    CK_ULONG_PTR out_length) {
  return WithLockedSession(
      handle, [&](Session& session) { return session.SignRecover(in, length, out, out_length); });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return WithLockedSession(handle,
                           [&](Session& session) { return session.VerifyInit(mechanism, key); });
}

CK_RV C_Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG signature_length) {
  // Both arrays are input here, so the signature's length comes by value, where C_Sign has a
  // pointer through which it reports a length.
  return WithLockedSession(handle, [&](Session& session) {
    return session.Verify(in, length, signature, signature_length);
  });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                          CK_OBJECT_HANDLE key) {
  return WithLockedSession(
      handle, [&](Session& session) { return session.VerifyRecoverInit(mechanism, key); });
}

// `in` is the signature and `out` receives the data recovered from it, the reverse of
// C_SignRecover.
CK_RV C_VerifyRecover(CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_length) {
  return WithLockedSession(
      handle, [&](Session& session) { return session.VerifyRecover(in, length, out, out_length); });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length) {
  // Checked before the frame is entered, so a bad buffer is reported as such even when the module
  // is not initialised or the handle is unknown.
  const auto buffer = CallerArray(out, length);
  // CallerArray accepts a count of zero with or without a pointer, so the empty case needs its own
  // test. A null `out` with length 16 fails the first half, and one with length 0 fails the
  // second.
  if (!buffer || buffer->empty()) return CKR_ARGUMENTS_BAD;
  // The body uses slot.Card() without testing it, so it relies on kFreshObjects to turn the call
  // away when no token is present.
  return WithLockedSession(
      handle, Needs::kInitialized | Needs::kFreshObjects,
      [&](Session& /*session*/, Slot& slot) { return slot.Card()->GenerateRandom(*buffer); });
}

}  // extern "C"
}  // namespace qx
