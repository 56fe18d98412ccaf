// Finds the end of a certificate that a caller passes without a length. No state, no lock.
#pragma once

#include <optional>

#include "platform/bytes.h"

namespace qx {

// The DER sequence that begins at `start`, with its tag and length. Nothing if there is none, or
// if some of it cannot be read.
[[nodiscard]] std::optional<ByteView> ReadSequence(const uint8_t* start);

}  // namespace qx
