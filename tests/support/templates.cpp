#include "support/templates.h"

namespace qx::test {
namespace {

Attrs TokenObject(CK_OBJECT_CLASS object_class) {
  return {
      {CKA_CLASS, object_class}, {CKA_TOKEN, true}, {CKA_PRIVATE, object_class == CKO_PRIVATE_KEY}};
}

Attrs RsaKeyObject(CK_OBJECT_CLASS object_class, const RsaKey& key) {
  return TokenObject(object_class) +
         Attrs{{CKA_KEY_TYPE, CKK_RSA}, {CKA_MODULUS, key.n}, {CKA_PUBLIC_EXPONENT, key.e}};
}

}  // namespace

Attrs operator+(Attrs base, const Attrs& changes) {
  for (const Attr& change : changes) {
    const auto found = std::ranges::find(base, change.type, &Attr::type);
    if (found == base.end()) {
      base.push_back(change);
    } else {
      *found = change;
    }
  }
  return base;
}

std::vector<CK_ATTRIBUTE> RawTemplate(const Attrs& attrs) {
  std::vector<CK_ATTRIBUTE> entries;
  for (const Attr& attr : attrs) {
    entries.push_back({attr.type, const_cast<uint8_t*>(attr.value.data()), attr.value.size()});
  }
  return entries;
}

Attrs DataTemplate(std::string_view label, std::string_view value) {
  return TokenObject(CKO_DATA) + Attrs{{CKA_LABEL, label}, {CKA_VALUE, value}};
}

Attrs CertificateTemplate(ByteView der) {
  return TokenObject(CKO_CERTIFICATE) + Attrs{{CKA_CERTIFICATE_TYPE, CKC_X_509}, {CKA_VALUE, der}};
}

Attrs PublicKeyTemplate(const RsaKey& key) { return RsaKeyObject(CKO_PUBLIC_KEY, key); }

Attrs PrivateKeyTemplate(const RsaKey& key) {
  return RsaKeyObject(CKO_PRIVATE_KEY, key) +
         Attrs{{CKA_PRIVATE_EXPONENT, key.d}, {CKA_PRIME_1, key.p},
               {CKA_PRIME_2, key.q},          {CKA_EXPONENT_1, key.dmp1},
               {CKA_EXPONENT_2, key.dmq1},    {CKA_COEFFICIENT, key.iqmp}};
}

Attrs SecretKeyTemplate(CK_KEY_TYPE type, ByteView value) {
  return {
      {CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, type}, {CKA_PRIVATE, false}, {CKA_VALUE, value}};
}

}  // namespace qx::test
