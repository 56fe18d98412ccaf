/*
 * Reads the two-byte head, then any length digits, and only then the whole sequence, so each step
 * goes no further than the last one announced.
 */
#include "csp/der_sequence.h"

#include <limits>

#include "csp/caller_memory.h"

namespace qx {

std::optional<ByteView> ReadSequence(const uint8_t* start) {
  constexpr uint8_t kSequenceTag = 0x30;
  constexpr uint8_t kLongForm = 0x80;
  constexpr size_t kHeadSize = 2;

  const std::optional<ByteView> head = ReadableBytes(start, kHeadSize);
  if (!head || head->front() != kSequenceTag) return std::nullopt;
  if (head->back() < kLongForm) return ReadableBytes(start, kHeadSize + head->back());

  const size_t digit_count = head->back() - kLongForm;
  const std::optional<ByteView> digits = ReadableBytes(start + kHeadSize, digit_count);
  if (!digits || digit_count > sizeof(uint32_t)) return std::nullopt;
  // The head 30 82 01 0A has two digits, giving 266 and, with four bytes of head, 270. In 64 bits
  // the sum cannot overflow.
  uint64_t size = 0;
  for (const uint8_t digit : *digits) size = size << 8 | digit;
  size += kHeadSize + digit_count;
  if (size > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return ReadableBytes(start, static_cast<size_t>(size));
}

}  // namespace qx
