// PKCS#11 templates written in place, and the usual ones ready-made:
//
//   Create(DataTemplate("note", "text") + Attrs{{CKA_PRIVATE, true}});
#pragma once

#include <concepts>
#include <string_view>
#include <vector>

#include "platform/cryptoki.h"
#include "support/test_keys.h"

namespace qx::test {

inline Bytes ToBytes(ByteView bytes) { return {bytes.begin(), bytes.end()}; }
inline Bytes ToBytes(std::string_view text) { return ToBytes(AsBytes(text)); }

// A bool becomes a CK_BBOOL and any other integer a CK_ULONG. A text goes without its NUL.
struct Attr {
  Attr(CK_ATTRIBUTE_TYPE attribute, ByteView bytes) : type(attribute), value(ToBytes(bytes)) {}
  Attr(CK_ATTRIBUTE_TYPE attribute, std::string_view text) : Attr(attribute, AsBytes(text)) {}
  template <std::integral Number>
  Attr(CK_ATTRIBUTE_TYPE attribute, Number number)
      : Attr(attribute, BytesOf(static_cast<CK_ULONG>(number))) {
    if (std::same_as<Number, bool>) value.resize(sizeof(CK_BBOOL));
  }

  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};

using Attrs = std::vector<Attr>;

// The entries of `changes` replace those of the same type, and the rest are appended.
Attrs operator+(Attrs base, const Attrs& changes);

// For a direct call. The entries point into `attrs`.
std::vector<CK_ATTRIBUTE> RawTemplate(const Attrs& attrs);

// These are token objects; the private key is private, and the others are public.
Attrs DataTemplate(std::string_view label, std::string_view value = "value");
Attrs CertificateTemplate(ByteView der);
Attrs PublicKeyTemplate(const RsaKey& key);
Attrs PrivateKeyTemplate(const RsaKey& key);

// A public session object.
Attrs SecretKeyTemplate(CK_KEY_TYPE type, ByteView value);

}  // namespace qx::test
