/*
 * One digest at a time lives in digest_, from DigestInit until Digest has written the value.
 * DigestUpdate feeds it in pieces, and DigestFinal ends it as a Digest call with empty input.
 */
#include "pkcs11/session.h"

namespace qx {

CK_RV Session::DigestInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!MayStartBeside(kEncrypting | kDecrypting)) return CKR_OPERATION_ACTIVE;
  digest_ = DigestObject::Make(mechanism->mechanism);
  return digest_ ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV Session::Digest(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_length) {
  if (!digest_) return CKR_OPERATION_NOT_INITIALIZED;
  const CallerInput data(in, length);
  if (data.IsMissing() || out_length == nullptr) return CKR_ARGUMENTS_BAD;
  const CallerOutput value(out, *out_length);
  const size_t size = digest_->DigestSize();
  // Leaving here, before the input is hashed, keeps digest_ unchanged, so a caller that has been
  // told the size can repeat the call with the same data.
  if (!value.HasRoomFor(size)) return value.AskFor(size).rv;

  digest_->Update(data.View());
  digest_->Final(value.First(size));
  value.SetLength(size);
  digest_.reset();
  return CKR_OK;
}

CK_RV Session::DigestUpdate(const CK_BYTE* in, CK_ULONG length) {
  if (!digest_) return CKR_OPERATION_NOT_INITIALIZED;
  const CallerInput data(in, length);
  if (data.IsMissing()) return CKR_ARGUMENTS_BAD;
  digest_->Update(data.View());
  return CKR_OK;
}

CK_RV Session::DigestFinal(CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
  return Digest(nullptr, 0, out, out_length);
}

}  // namespace qx
