#include "csp/certificate_template.h"

#include <openssl/x509.h>

#include <string>

#include "csp/der_sequence.h"
#include "platform/certificate_context.h"
#include "platform/openssl.h"

namespace qx {
namespace {

// Empty when libcrypto cannot encode the value.
template <typename T>
Bytes EncodeDer(int (*encode)(const T*, unsigned char**), const T* value) {
  const int size = encode(value, nullptr);
  if (size <= 0) return {};
  Bytes der(static_cast<size_t>(size));
  unsigned char* cursor = der.data();
  return encode(value, &cursor) == size ? der : Bytes();
}

std::string DisplayName(PCCERT_CONTEXT certificate, DWORD flags) {
  constexpr DWORD kType = CERT_NAME_SIMPLE_DISPLAY_TYPE;
  const DWORD size = CertGetNameStringA(certificate, kType, flags, nullptr, nullptr, 0);
  std::string name(size, '\0');
  CertGetNameStringA(certificate, kType, flags, nullptr, name.data(), size);
  return std::string(TextUpToNul(AsBytes(name)));
}

CspStatus MakeLabel(ByteView der, std::string& label) {
  const CertificateContext certificate = ParseCertificate(der);
  if (!certificate) return NTE_FAIL;
  const std::string subject = DisplayName(certificate.get(), 0);
  const std::string issuer = DisplayName(certificate.get(), CERT_NAME_ISSUER_FLAG);
  if (subject.empty() || issuer.empty()) return CERT_E_INVALID_NAME;
  label = subject + "'s " + issuer + " ID";
  return kCspOk;
}

}  // namespace

CspStatus AddCertificateAttributes(const BYTE* der, AttributeList& entries) {
  const std::optional<ByteView> sequence = ReadSequence(der);
  if (!sequence) return NTE_FAIL;
  const OpenSslPtr<X509, X509_free> parsed(
      d2i_X509(nullptr, &der, static_cast<long>(sequence->size())));
  if (!parsed || X509_get0_pubkey(parsed.get()) == nullptr) return NTE_FAIL;

  const Bytes value = EncodeDer(i2d_X509, parsed.get());
  const Bytes subject = EncodeDer(i2d_X509_NAME, X509_get_subject_name(parsed.get()));
  const Bytes issuer = EncodeDer(i2d_X509_NAME, X509_get_issuer_name(parsed.get()));
  const Bytes serial = EncodeDer(i2d_ASN1_INTEGER, X509_get0_serialNumber(parsed.get()));
  if (value.empty() || subject.empty() || issuer.empty() || serial.empty()) return NTE_FAIL;
  std::string label;
  if (const CspStatus status = MakeLabel(value, label); status != kCspOk) return status;

  entries.AddNumber(CKA_CLASS, CKO_CERTIFICATE)
      .AddFlag(CKA_TOKEN, true)
      .AddFlag(CKA_PRIVATE, false)
      .Add(CKA_LABEL, AsBytes(label))
      .AddNumber(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .Add(CKA_SUBJECT, subject)
      .Add(CKA_ISSUER, issuer)
      .Add(CKA_SERIAL_NUMBER, serial)
      .Add(CKA_VALUE, value);
  return kCspOk;
}

}  // namespace qx
