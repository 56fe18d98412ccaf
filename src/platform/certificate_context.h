// A certificate as crypt32 has parsed it.
#pragma once

#include <memory>

#include "platform/bytes.h"
#include "platform/crypto_api.h"

namespace qx {

inline constexpr DWORD kCertificateEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct CertificateContextDeleter {
  void operator()(const CERT_CONTEXT* context) const { CertFreeCertificateContext(context); }
};

using CertificateContext = std::unique_ptr<const CERT_CONTEXT, CertificateContextDeleter>;

// Null when the bytes are no certificate.
inline CertificateContext ParseCertificate(ByteView der) {
  if (der.empty()) return nullptr;
  return CertificateContext(
      CertCreateCertificateContext(kCertificateEncoding, der.data(), der.size()));
}

}  // namespace qx
