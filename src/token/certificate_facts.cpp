#include "token/certificate_facts.h"

// This comes first: libcrypto takes back some names that <wincrypt.h> defines as macros.
#include "platform/certificate_context.h"

#include <openssl/x509v3.h>

#include <array>
#include <bit>

#include "platform/byte_reader.h"
#include "platform/openssl.h"

namespace qx {
namespace {

constexpr std::string_view kSmartCardLogon = "1.3.6.1.4.1.311.20.2.2";
constexpr std::string_view kEnrollmentAgent = "1.3.6.1.4.1.311.20.2.1";
constexpr size_t kNameCapacity = 260;

bool IsLogonCertificate(const CERT_CONTEXT& certificate) {
  // A certificate that names no uses is good for all of them.
  const CERT_INFO& info = *certificate.pCertInfo;
  if (CertFindExtension(szOID_ENHANCED_KEY_USAGE, info.cExtension, info.rgExtension) == nullptr) {
    return true;
  }

  constexpr DWORD kFlags = CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG;
  DWORD size = 0;
  if (CertGetEnhancedKeyUsage(&certificate, kFlags, nullptr, &size) == 0) return false;
  Bytes buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (CertGetEnhancedKeyUsage(&certificate, kFlags, usage, &size) == 0) return false;
  return std::ranges::any_of(
      std::span(usage->rgpszUsageIdentifier, usage->cUsageIdentifier),
      [](std::string_view use) { return use == kSmartCardLogon || use == kEnrollmentAgent; });
}

// Nothing when the value is no string, or too long for the buffer.
std::optional<std::wstring> DecodeOtherName(const ASN1_TYPE& value) {
  std::array<uint8_t, 4 * kNameCapacity> der{};
  const int length = i2d_ASN1_TYPE(&value, nullptr);
  if (length <= 0 || static_cast<size_t>(length) > der.size()) return std::nullopt;
  uint8_t* end = der.data();
  i2d_ASN1_TYPE(&value, &end);

  alignas(CERT_NAME_VALUE) std::array<uint8_t, kNameCapacity> decoded{};
  DWORD size = decoded.size();
  if (CryptDecodeObject(kCertificateEncoding, X509_UNICODE_ANY_STRING, der.data(),
                        static_cast<DWORD>(length), 0, decoded.data(), &size) == 0) {
    return std::nullopt;
  }
  const CERT_RDN_VALUE_BLOB text = ByteReader(decoded).Read<CERT_NAME_VALUE>().Value;
  return std::wstring(reinterpret_cast<const wchar_t*>(text.pbData), text.cbData / sizeof(wchar_t));
}

// The list is taken apart by libcrypto, since not every crypt32 can decode an otherName entry.
AlternativeNames GetCertificateAltNames(const CERT_INFO& info) {
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension);
  if (extension == nullptr) return {};
  const uint8_t* der = extension->Value.pbData;
  const OpenSslPtr<GENERAL_NAMES, GENERAL_NAMES_free> list(
      d2i_GENERAL_NAMES(nullptr, &der, static_cast<long>(extension->Value.cbData)));

  AlternativeNames names;
  for (int i = 0; i < sk_GENERAL_NAME_num(list.get()); ++i) {
    const GENERAL_NAME& entry = *sk_GENERAL_NAME_value(list.get(), i);
    if (entry.type == GEN_OTHERNAME) {
      const std::optional<std::wstring> principal = DecodeOtherName(*entry.d.otherName->value);
      if (!principal) return {};
      names.principal = *principal;
    } else if (entry.type == GEN_EMAIL) {
      const ByteView email(entry.d.rfc822Name->data,
                           static_cast<size_t>(entry.d.rfc822Name->length));
      if (email.size() < kNameCapacity) names.email.assign(email.begin(), email.end());
    }
  }
  return names;
}

}  // namespace

std::optional<CertificateFacts> ReadCertificateFacts(ByteView der) {
  const CertificateContext certificate = ParseCertificate(der);
  if (!certificate) return std::nullopt;
  const CERT_INFO& info = *certificate->pCertInfo;
  return CertificateFacts{.not_before = std::bit_cast<uint64_t>(info.NotBefore),
                          .is_logon = IsLogonCertificate(*certificate),
                          .names = GetCertificateAltNames(info)};
}

}  // namespace qx
