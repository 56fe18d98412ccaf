#include "token/objects/certificate_object.h"

#include <openssl/x509.h>

#include "token/objects/container_name.h"
#include "token/objects/rsa_key_object.h"

namespace qx {
namespace {

// Nothing unless `der` is a certificate of an RSA key.
std::optional<SecureBytes> CertifiedModulus(ByteView der) {
  if (der.empty()) return std::nullopt;
  const uint8_t* next = der.data();
  const OpenSslPtr<X509, X509_free> certificate(
      d2i_X509(nullptr, &next, static_cast<long>(der.size())));
  const EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
  if (key == nullptr) return std::nullopt;
  const std::optional<RsaComponents> numbers = RsaComponents::From(*key);
  if (!numbers) return std::nullopt;
  return numbers->modulus;
}

}  // namespace

CertificateObject::CertificateObject(const ObjectHost& host)
    : Obj_base("Certificate Object"), host_(host) {
  AddDefaults(kCertificateDefaults);
}

CK_RV CertificateObject::ApplyTemplate(Template entries) {
  if (const CK_RV rv = SetAttributes(entries); rv != CKR_OK) return rv;
  if (HasContainerName(*this)) return CKR_OK;

  if (Value(CKA_VALUE).empty()) return CKR_TEMPLATE_INCOMPLETE;
  const std::optional<SecureBytes> modulus = CertifiedModulus(Value(CKA_VALUE));
  if (!modulus) return CKR_TEMPLATE_INCONSISTENT;
  Store(CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul(DefaultContainerName(*modulus)));
  return CKR_OK;
}

CK_RV CertificateObject::UpdateFromRecord(Area area, const ObjectRecord& record) {
  if (const CK_RV rv = Obj_base::UpdateFromRecord(area, record); rv != CKR_OK) return rv;
  if (const auto container = host_.FindContainerOfObject(Handle())) {
    Store(CKA_TRUSTED, BytesOf(true));
    Store(CKA_VENDOR_CONTAINER_NAME, container->Value(CKA_VENDOR_CONTAINER_NAME));
  }
  return CKR_OK;
}

std::optional<KeyUsageCode> CertificateObject::FindContainerIndex() const {
  const std::optional<SecureBytes> modulus = CertifiedModulus(Value(CKA_VALUE));
  if (!modulus) return std::nullopt;

  for (const auto& [handle, object] : host_.Objects()) {
    const auto* key = dynamic_cast<const RsaKeyObject*>(object.get());
    if (key == nullptr || !SameBytes(key->Value(CKA_MODULUS), *modulus)) continue;
    if (const std::optional<KeyUsageCode> usage = key->GetKeyUsageCode()) {
      return *usage < KeyUsageCode::kExchangeCertificate ? KeyUsageCode::kExchangeCertificate
                                                         : KeyUsageCode::kSignatureCertificate;
    }
  }
  return std::nullopt;
}

bool CertificateObject::IsLeftOutOfRecord(CK_ATTRIBUTE_TYPE type) const {
  return type == CKA_VENDOR_CONTAINER_NAME || type == CKA_TRUSTED;
}

}  // namespace qx
