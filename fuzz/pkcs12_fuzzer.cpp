// The input is a PKCS#12 file. Hardly any change to one would get past its MAC, so it is parsed
// with a fresh MAC too. The last byte, which may follow the file, chooses what is tried.
#include <openssl/pkcs12.h>

#include "csp/key_blob.h"
#include "fuzz/fuzzer.h"
#include "pkcs11/pfx_importer.h"

namespace qx::fuzz {
namespace {

constexpr const char* kPassword = "fuzz";  // That of the files in the corpus.

// Empty when the outer structure is damaged.
Bytes WithFreshMac(ByteView file, const char* password) {
  const uint8_t* next = file.data();
  const OpenSslPtr<PKCS12, PKCS12_free> pfx(
      d2i_PKCS12(nullptr, &next, static_cast<long>(file.size())));
  uint8_t salt = 0;
  if (!pfx || PKCS12_set_mac(pfx.get(), password, -1, &salt, 1, 1, EVP_sha1()) != 1) return {};
  Bytes der(static_cast<size_t>(std::max(i2d_PKCS12(pfx.get(), nullptr), 0)));
  uint8_t* end = der.data();
  i2d_PKCS12(pfx.get(), &end);
  return der;
}

// Requires that there is nothing else.
int CountCertificates(ByteView der) {
  int count = 0;
  const uint8_t* const end = der.data() + der.size();
  for (const uint8_t* next = der.data(); next != end; ++count) {
    const OpenSslPtr<X509, X509_free> certificate(d2i_X509(nullptr, &next, end - next));
    REQUIRE(certificate);
  }
  return count;
}

void Parse(ByteView file, std::string_view password) {
  const std::optional<PfxContents> contents = ParsePkcs12(file, AsBytes(password));
  if (!contents) return;
  KeyBlob blob;
  REQUIRE(ParseKeyBlob(contents->key_blob, blob) == BlobError::kNone);
  REQUIRE(blob.type == BlobType::kPrivateKey);
  REQUIRE(CountCertificates(contents->certificate) == 1);
  CountCertificates(contents->chain);
}

}  // namespace

void Fuzz(ByteView input) {
  if (input.empty()) return;
  switch (input.back()) {
    case 'R':  // As it is.
      return Parse(input, kPassword);
    case 'E':  // The empty password.
      return Parse(WithFreshMac(input, ""), "");
    case 'N':  // No password.
      return Parse(WithFreshMac(input, nullptr), "");
    default:
      return Parse(WithFreshMac(input, kPassword), kPassword);
  }
}

}  // namespace qx::fuzz
