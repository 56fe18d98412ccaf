// One attribute of an object. Its value may be a key, so it wipes itself.
#pragma once

#include "platform/bytes.h"
#include "platform/cryptoki.h"

namespace qx {

class Attribute {
 public:
  Attribute(CK_ATTRIBUTE_TYPE type, ByteView value) : type_(type) { SetValue(value); }

  [[nodiscard]] ByteView Value() const { return value_; }
  // A new buffer is taken, so that no tail of the old value stays behind a shorter one.
  void SetValue(ByteView value) { value_ = SecureBytes(value.begin(), value.end()); }

  // Whether a search for `wanted`, an attribute of the same type, finds this one.
  [[nodiscard]] bool Matches(const Attribute& wanted) const;

 private:
  CK_ATTRIBUTE_TYPE type_;
  SecureBytes value_;
};

}  // namespace qx
