// The handles and key files that stored records name, and which must not be given out again.
//
// They are read from the records and not from the objects, because a record may have no object: it
// may be damaged, or of a kind that this version does not know.
#pragma once

#include <optional>
#include <set>

#include "card/card_types.h"
#include "platform/cryptoki.h"

namespace qx {

struct HandleRange {
  uint32_t first;
  uint32_t last;
};

inline constexpr HandleRange PUBLIC_TOKEN_HANDLE_RANGE = {1, 0x8000};
inline constexpr HandleRange PRIVATE_TOKEN_HANDLE_RANGE = {0x8001, 0xFFFE};

class RecordClaims {
 public:
  void Add(Area area, const Records& records);
  void AddHandle(uint32_t handle) { handles_.insert(handle); }

  // One above the highest in use; once the top of the range is taken, the lowest free one.
  [[nodiscard]] std::optional<uint32_t> NextHandle(HandleRange range) const;
  // The lowest free one of `count` key files.
  [[nodiscard]] CK_RV FindFreeKeyIndex(uint8_t count, uint8_t& index) const;

 private:
  std::set<uint32_t> handles_;
  std::set<uint8_t> key_files_;
  bool unknown_key_file_ = false;  // What may be a private key's record has lost its file's number.
};

}  // namespace qx
