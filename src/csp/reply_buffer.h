// A caller's output buffer under CryptoAPI's two-call rule: without a buffer the caller learns the
// size, and with one that is too short it learns the size and the call fails.
#pragma once

#include "csp/csp_status.h"
#include "platform/bytes.h"

namespace qx {

class ReplyBuffer {
 public:
  ReplyBuffer(BYTE* data, DWORD* length) : data_(data), length_(length) {}

  [[nodiscard]] bool HasLength() const { return length_ != nullptr; }
  [[nodiscard]] bool IsSizeQuery() const { return data_ == nullptr; }
  [[nodiscard]] MutableByteView Room() const {
    return IsSizeQuery() || !HasLength() ? MutableByteView() : MutableByteView(data_, *length_);
  }
  [[nodiscard]] bool Holds(size_t size) const {
    return !IsSizeQuery() && HasLength() && *length_ >= size;
  }

  // The whole answer to a caller whose buffer does not hold `size` bytes.
  [[nodiscard]] CspStatus SendSize(size_t size) const {
    if (!HasLength()) return ERROR_INVALID_PARAMETER;
    *length_ = static_cast<DWORD>(size);
    return IsSizeQuery() ? kCspOk : ERROR_MORE_DATA;
  }

  [[nodiscard]] CspStatus Send(ByteView answer) const {
    if (!Holds(answer.size())) return SendSize(answer.size());
    std::ranges::copy(answer, data_);
    *length_ = static_cast<DWORD>(answer.size());
    return kCspOk;
  }

  [[nodiscard]] CspStatus SendNumber(size_t number) const {
    return Send(BytesOf(static_cast<DWORD>(number)));
  }

 private:
  BYTE* data_;
  DWORD* length_;
};

}  // namespace qx
