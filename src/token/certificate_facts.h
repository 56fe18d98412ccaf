// What the choice of the default container needs to know about a certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qx {

// Each is empty when the certificate has none.
struct AlternativeNames {
  std::wstring principal;
  std::wstring email;
};

struct CertificateFacts {
  uint64_t not_before = 0;  // A FILETIME.
  bool is_logon = false;    // It may be used to log on with a smart card.
  AlternativeNames names;
};

// Nothing when the certificate does not parse.
[[nodiscard]] std::optional<CertificateFacts> ReadCertificateFacts(std::span<const uint8_t> der);

}  // namespace qx
