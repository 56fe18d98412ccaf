#include "csp/rsa_session.h"

namespace qx {
namespace {

constexpr CK_MECHANISM kPkcs1 = {CKM_RSA_PKCS, nullptr, 0};

using Step = CK_RV (Session::*)(const CK_BYTE*, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);

// Asks for the size, and then for the output.
CK_RV Produce(Session& session, Step step, ByteView in, SecureBytes& out) {
  CK_ULONG size = 0;
  if (const CK_RV rv = (session.*step)(in.data(), in.size(), nullptr, &size); rv != CKR_OK) {
    return rv;
  }
  out.resize(size);
  const CK_RV rv = (session.*step)(in.data(), in.size(), out.data(), &size);
  out.resize(rv == CKR_OK ? size : 0);
  return rv;
}

}  // namespace

CK_RV RsaSession::Sign(ByteView data, SecureBytes& signature) && {
  const CK_RV rv = session_.SignInit(&kPkcs1, key_);
  return rv == CKR_OK ? Produce(session_, &Session::Sign, data, signature) : rv;
}

CK_RV RsaSession::Verify(ByteView data, ByteView signature) && {
  if (const CK_RV rv = session_.VerifyInit(&kPkcs1, key_); rv != CKR_OK) return rv;
  return session_.Verify(data.data(), data.size(), signature.data(), signature.size());
}

RsaSession::Outcome RsaSession::Encrypt(ByteView plain, SecureBytes& encrypted) && {
  if (const CK_RV rv = session_.EncryptInit(&kPkcs1, key_); rv != CKR_OK) return {false, rv};
  return {true, Produce(session_, &Session::Encrypt, plain, encrypted)};
}

CK_RV RsaSession::Decrypt(ByteView encrypted, SecureBytes& plain) && {
  const CK_RV rv = session_.DecryptInit(&kPkcs1, key_);
  return rv == CKR_OK ? Produce(session_, &Session::Decrypt, encrypted, plain) : rv;
}

}  // namespace qx
