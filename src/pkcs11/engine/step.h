// One call of a running operation: the caller's buffers, and what becomes of the operation.
#pragma once

#include <limits>
#include <optional>

#include "platform/bytes.h"
#include "platform/cryptoki.h"

namespace qx {

struct [[nodiscard]] StepResult {
  CK_RV rv;
  bool ends_operation;
};

constexpr StepResult Ends(CK_RV rv) { return {rv, true}; }
constexpr StepResult GoesOn(CK_RV rv) { return {rv, false}; }

// Some mechanisms have a result of their own for a null pointer, so it is kept until they have
// looked.
class CallerInput {
 public:
  CallerInput(const CK_BYTE* data, CK_ULONG length) : data_(data), length_(length) {}

  [[nodiscard]] size_t Size() const { return length_; }
  [[nodiscard]] bool IsNull() const { return data_ == nullptr; }
  // A length with no bytes behind it. There is no view of such an input.
  [[nodiscard]] bool IsMissing() const { return data_ == nullptr && length_ != 0; }
  [[nodiscard]] ByteView View() const { return {data_, length_}; }

 private:
  const CK_BYTE* data_;
  CK_ULONG length_;
};

// A buffer and its length, under the two-call protocol: without a buffer the caller asks for the
// length.
class CallerOutput {
 public:
  CallerOutput(CK_BYTE_PTR data, CK_ULONG& length) : data_(data), length_(length) {}

  [[nodiscard]] bool IsQuery() const { return data_ == nullptr; }
  [[nodiscard]] CallerOutput AsQuery() const { return {nullptr, length_}; }
  [[nodiscard]] size_t Room() const { return length_; }
  [[nodiscard]] bool HasRoomFor(uint64_t size) const { return !IsQuery() && size <= Room(); }

  // The answer to a call that has no room. The size is wide, so that no sum of lengths wraps round.
  [[nodiscard]] StepResult AskFor(uint64_t size) const {
    if (size > std::numeric_limits<CK_ULONG>::max()) return GoesOn(CKR_DATA_LEN_RANGE);
    SetLength(static_cast<size_t>(size));
    return GoesOn(IsQuery() ? CKR_OK : CKR_BUFFER_TOO_SMALL);
  }

  // These two need HasRoomFor.
  [[nodiscard]] MutableByteView First(size_t size) const { return {data_, size}; }
  void Deliver(ByteView bytes) const {
    std::ranges::copy(bytes, data_);
    SetLength(bytes.size());
  }

  void SetLength(size_t length) const { length_ = length; }

 private:
  CK_BYTE_PTR data_;
  CK_ULONG& length_;
};

// Ends an operation with what it computed, or with `failure` when that is nothing.
inline StepResult EndWith(const std::optional<SecureBytes>& result, const CallerOutput& out,
                          CK_RV failure) {
  if (!result) return Ends(failure);
  out.Deliver(*result);
  return Ends(CKR_OK);
}

}  // namespace qx
