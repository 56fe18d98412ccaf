// The four virtual readers in which tokens are presented. Their slot ids count from 1.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "platform/cryptoki.h"

namespace qx {

inline constexpr std::array<CK_SLOT_ID, 4> kSlotIds = {1, 2, 3, 4};

template <typename T>
using PerReader = std::array<T, kSlotIds.size()>;

constexpr size_t ReaderIndex(CK_SLOT_ID slot) { return slot - kSlotIds.front(); }

inline std::string ReaderName(CK_SLOT_ID slot) {
  return "QXZalt VCR " + std::to_string(ReaderIndex(slot));
}

}  // namespace qx
