/*
 * Fills the tail of a block with that tail's own length, and reads the length back from the last
 * byte.
 */
#include "pkcs11/block_padding.h"

namespace qx {

void PadBlock(MutableByteView block, size_t used) {
  const MutableByteView padding = block.subspan(used);
  std::ranges::fill(padding, static_cast<uint8_t>(padding.size()));
}

std::optional<size_t> UnpadBlock(ByteView data, size_t block_size) {
  if (data.empty() || data.size() < block_size) return std::nullopt;
  const size_t padding = data.back();
  // With blocks of 8, 16 bytes that end in 3 give 13; a last byte of 0 or 9 is refused.
  if (padding == 0 || padding > block_size) return std::nullopt;
  return data.size() - padding;
}

}  // namespace qx
