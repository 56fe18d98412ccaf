// The answers of the card that have a structure. Each gives nothing for one that is malformed.
// No state, no lock.
#pragma once

#include <cstddef>
#include <optional>

#include "card/card_types.h"
#include "platform/bytes.h"
#include "platform/edition_profile.h"

namespace qx {

// The size of the file that SELECT has answered for.
[[nodiscard]] std::optional<size_t> ParseFileSize(ByteView answer);

[[nodiscard]] std::optional<RsaPublicNumbers> ParsePublicKey(ByteView answer);

// The contents of the ATR file: the card's answer to reset, stamped with the customer code.
[[nodiscard]] std::optional<Bytes> MakeAtrFile(ByteView atr, const CustomerCode& code);

}  // namespace qx
