// PKCS#11 templates: a view of a caller's, and a builder for the library's own.
#pragma once

#include <list>
#include <span>
#include <vector>

#include "platform/bytes.h"
#include "platform/cryptoki.h"

namespace qx {

using Template = std::span<const CK_ATTRIBUTE>;

// The value of a template entry; empty when its pointer is null.
inline ByteView ValueOf(const CK_ATTRIBUTE& entry) {
  if (entry.pValue == nullptr) return {};
  return {static_cast<const uint8_t*>(entry.pValue), entry.ulValueLen};
}

// Whether an entry claims a length but points to no bytes.
inline bool LacksItsValue(const CK_ATTRIBUTE& entry) {
  return entry.pValue == nullptr && entry.ulValueLen != 0;
}

// The first entry of that type, or null.
inline const CK_ATTRIBUTE* FindTemplateEntry(Template entries, CK_ATTRIBUTE_TYPE type) {
  const auto found = std::ranges::find(entries, type, &CK_ATTRIBUTE::type);
  return found == entries.end() ? nullptr : &*found;
}

// A template that owns its values.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(AttributeList&&) = default;
  AttributeList& operator=(AttributeList&&) = default;

  AttributeList& Add(CK_ATTRIBUTE_TYPE type, ByteView value) {
    SecureBytes& copy = values_.emplace_back(value.begin(), value.end());
    entries_.push_back({type, copy.data(), static_cast<CK_ULONG>(copy.size())});
    return *this;
  }
  AttributeList& AddNumber(CK_ATTRIBUTE_TYPE type, uint32_t value) {
    return Add(type, BytesOf(value));
  }
  AttributeList& AddFlag(CK_ATTRIBUTE_TYPE type, bool value) { return Add(type, BytesOf(value)); }

  [[nodiscard]] Template View() const { return entries_; }

 private:
  std::list<SecureBytes> values_;
  std::vector<CK_ATTRIBUTE> entries_;
};

}  // namespace qx
