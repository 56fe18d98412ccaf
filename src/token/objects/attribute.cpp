#include "token/objects/attribute.h"

#include <openssl/asn1.h>

#include <optional>

namespace qx {
namespace {

// What follows the tag and the length of a DER element.
std::optional<ByteView> DerContent(ByteView element) {
  constexpr int kMalformed = 0x80;
  constexpr int kIndefiniteLength = 0x01;

  if (element.empty()) return std::nullopt;
  const uint8_t* content = element.data();
  long length = 0;
  int tag = 0;
  int tag_class = 0;
  const int found =
      ASN1_get_object(&content, &length, &tag, &tag_class, static_cast<long>(element.size()));
  if ((found & (kMalformed | kIndefiniteLength)) != 0) return std::nullopt;
  return ByteView(content, static_cast<size_t>(length));
}

}  // namespace

bool Attribute::Matches(const Attribute& wanted) const {
  if (SameBytes(value_, wanted.value_)) return true;
  if (type_ != CKA_SERIAL_NUMBER) return false;
  // A serial number is stored as a DER INTEGER, but some applications search for the bare number.
  const std::optional<ByteView> number = DerContent(value_);
  return number && SameBytes(*number, wanted.value_);
}

}  // namespace qx
