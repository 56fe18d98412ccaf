#include "token/certificate_facts.h"

#include <openssl/x509v3.h>

#include <bit>

#include "platform/certificate_context.h"
#include "platform/openssl.h"
#include "platform/scope_exit.h"

namespace qx {
namespace {

constexpr std::string_view kSmartCardLogon = "1.3.6.1.4.1.311.20.2.2";
constexpr std::string_view kEnrollmentAgent = "1.3.6.1.4.1.311.20.2.1";
constexpr int kMaxPrincipalLength = 123;
constexpr size_t kMaxEmailLength = 259;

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

// Nothing when the value is no string, or too long.
std::optional<std::wstring> DecodeOtherName(const ASN1_TYPE& value) {
  if (ASN1_tag2bit(value.type) == 0) return std::nullopt;
  uint8_t* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value.value.asn1_string);
  if (length < 0) return std::nullopt;
  const ScopeExit release([utf8] { OPENSSL_free(utf8); });

  std::wstring text(kMaxPrincipalLength, L'\0');
  const int characters = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(utf8),
                                             length, text.data(), kMaxPrincipalLength);
  if (characters == 0 && length != 0) return std::nullopt;
  text.resize(static_cast<size_t>(characters));
  return text;
}

// The names are decoded by libcrypto, since not every crypt32 can decode an otherName entry.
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
      if (email.size() <= kMaxEmailLength) names.email.assign(email.begin(), email.end());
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
