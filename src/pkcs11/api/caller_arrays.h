// A caller's pointer and count, checked before they become a span.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "token/objects/attribute_list.h"

namespace qx {

// Nothing when there are elements but no pointer, or more of them than the address space holds.
template <typename T>
[[nodiscard]] std::optional<std::span<T>> CallerArray(T* first, CK_ULONG count) {
  if (count == 0) return std::span<T>();
  const uintptr_t room = UINTPTR_MAX - reinterpret_cast<uintptr_t>(first);
  if (first == nullptr || count > std::min<uintptr_t>(room, PTRDIFF_MAX) / sizeof(T)) {
    return std::nullopt;
  }
  return std::span<T>(first, count);
}

// A PIN. One that would reach past the end of memory counts as none, which the card layer refuses
// before it sends anything, so that no try is spent on bytes that the caller never gave.
[[nodiscard]] inline ByteView CallerPin(const CK_UTF8CHAR* first, CK_ULONG length) {
  return CallerArray(first, length).value_or(ByteView());
}

// A template whose values will be read. An entry without a pointer is left to the object's rules.
[[nodiscard]] inline std::optional<Template> CallerTemplate(const CK_ATTRIBUTE* first,
                                                            CK_ULONG count) {
  const auto is_readable = [](const CK_ATTRIBUTE& entry) {
    const auto* value = static_cast<const uint8_t*>(entry.pValue);
    return value == nullptr || CallerArray(value, entry.ulValueLen).has_value();
  };
  const std::optional<Template> entries = CallerArray(first, count);
  return entries && std::ranges::all_of(*entries, is_readable) ? entries : std::nullopt;
}

}  // namespace qx
