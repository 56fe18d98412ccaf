// DES, two-key triple DES and the two ISO/IEC 9797-1 MACs of the card's secure messaging.
// Parity bits of keys are ignored. No state, no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace qx {

inline constexpr size_t kDesBlockSize = 8;

using DesBlock = std::array<uint8_t, kDesBlockSize>;
using DesKey = std::span<const uint8_t, 8>;
using TripleDesKey = std::span<const uint8_t, 16>;
using CardMac = std::array<uint8_t, 4>;

[[nodiscard]] DesBlock DesEncryptBlock(DesKey key, const DesBlock& block);
[[nodiscard]] DesBlock DesDecryptBlock(DesKey key, const DesBlock& block);

// Appends 0x80, and then zeros up to a whole number of blocks.
[[nodiscard]] SecureBytes PadIso9797Method2(ByteView data);

// These two pad only data that do not end on a block boundary.
[[nodiscard]] SecureBytes DesEcbEncrypt(DesKey key, ByteView data);
[[nodiscard]] SecureBytes TripleDesEcbEncrypt(TripleDesKey key, ByteView data);

// MAC algorithms 1 and 3. Both always pad.
[[nodiscard]] CardMac DesCbcMac(DesKey key, const DesBlock& iv, ByteView data);
[[nodiscard]] CardMac RetailMac(TripleDesKey key, const DesBlock& iv, ByteView data);

}  // namespace qx
