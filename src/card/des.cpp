#include "card/des.h"

#include <algorithm>

namespace qx {
namespace {

// The tables of FIPS 46-3, which counts bits from 1, starting at the most significant.
// clang-format off
constexpr std::array<uint8_t, 64> kInitialPermutation = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17,  9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::array<uint8_t, 48> kExpansion = {
    32,  1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9, 10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32,  1};

constexpr std::array<uint8_t, 32> kRoundPermutation = {
    16, 7, 20, 21, 29, 12, 28, 17,  1, 15, 23, 26,  5, 18, 31, 10,
     2, 8, 24, 14, 32, 27,  3,  9, 19, 13, 30,  6, 22, 11,  4, 25};

constexpr std::array<uint8_t, 56> kPermutedChoice1 = {
    57, 49, 41, 33, 25, 17,  9,  1, 58, 50, 42, 34, 26, 18,
    10,  2, 59, 51, 43, 35, 27, 19, 11,  3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15,  7, 62, 54, 46, 38, 30, 22,
    14,  6, 61, 53, 45, 37, 29, 21, 13,  5, 28, 20, 12,  4};

constexpr std::array<uint8_t, 48> kPermutedChoice2 = {
    14, 17, 11, 24,  1,  5,  3, 28, 15,  6, 21, 10, 23, 19, 12,  4, 26,  8, 16,  7, 27, 20, 13,  2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::array<uint8_t, 16> kKeyShifts = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr std::array<std::array<uint8_t, 64>, 8> kSBoxes = {{
    {14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
      0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
      4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
     15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13},
    {15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
      3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
      0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
     13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9},
    {10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
     13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
     13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
      1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12},
    { 7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
     13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
     10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
      3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14},
    { 2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
     14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
      4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
     11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3},
    {12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
     10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
      9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
      4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13},
    { 4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
     13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
      1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
      6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12},
    {13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
      1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
      7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
      2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11}}};
// clang-format on

constexpr std::array<uint8_t, 64> kFinalPermutation = [] {
  std::array<uint8_t, 64> inverse{};
  for (size_t i = 0; i < inverse.size(); ++i) {
    inverse[kInitialPermutation[i] - 1U] = static_cast<uint8_t>(i + 1);
  }
  return inverse;
}();

using RoundKeys = std::array<uint64_t, kKeyShifts.size()>;

uint64_t PackBits(ByteView block) {
  uint64_t bits = 0;
  for (const uint8_t byte : block) bits = bits << 8 | byte;
  return bits;
}

DesBlock UnpackBits(uint64_t bits) {
  DesBlock block{};
  for (size_t i = block.size(); i-- > 0; bits >>= 8) block[i] = static_cast<uint8_t>(bits);
  return block;
}

// Picks the bits that `table` lists out of a value that is `width` bits wide.
uint64_t Permute(uint64_t value, unsigned width, ByteView table) {
  uint64_t result = 0;
  for (const uint8_t position : table) result = result << 1 | (value >> (width - position) & 1);
  return result;
}

RoundKeys DesKeySchedule(DesKey key) {
  constexpr unsigned kHalfWidth = 28;
  constexpr uint64_t kHalfMask = (uint64_t{1} << kHalfWidth) - 1;
  const auto rotate = [](uint64_t half, unsigned count) {
    return (half << count | half >> (kHalfWidth - count)) & kHalfMask;
  };

  uint64_t halves = Permute(PackBits(key), 64, kPermutedChoice1);
  RoundKeys round_keys{};
  for (size_t round = 0; round < round_keys.size(); ++round) {
    halves = rotate(halves >> kHalfWidth, kKeyShifts[round]) << kHalfWidth |
             rotate(halves & kHalfMask, kKeyShifts[round]);
    round_keys[round] = Permute(halves, 2 * kHalfWidth, kPermutedChoice2);
  }
  return round_keys;
}

uint64_t DesRound(uint64_t half, uint64_t round_key) {
  const uint64_t mixed = Permute(half, 32, kExpansion) ^ round_key;
  uint64_t substituted = 0;
  for (size_t box = 0; box < kSBoxes.size(); ++box) {
    const auto input = static_cast<size_t>(mixed >> (42 - 6 * box) & 0x3F);
    const size_t row = (input >> 4 & 2) | (input & 1);
    const size_t column = input >> 1 & 0x0F;
    substituted = substituted << 4 | kSBoxes[box][16 * row + column];
  }
  return Permute(substituted, 32, kRoundPermutation);
}

class Des {
 public:
  explicit Des(DesKey key) : round_keys_(DesKeySchedule(key)) {}
  ~Des() { Wipe(MutableBytesOf(round_keys_)); }

  [[nodiscard]] uint64_t Encrypt(uint64_t block) const {
    return RunRounds(block, round_keys_.begin(), round_keys_.end());
  }
  [[nodiscard]] uint64_t Decrypt(uint64_t block) const {
    return RunRounds(block, round_keys_.rbegin(), round_keys_.rend());
  }

 private:
  static uint64_t RunRounds(uint64_t block, auto round_key, auto end) {
    block = Permute(block, 64, kInitialPermutation);
    uint64_t left = block >> 32;
    uint64_t right = block & UINT32_MAX;
    for (; round_key != end; ++round_key) {
      left ^= DesRound(right, *round_key);
      std::swap(left, right);
    }
    return Permute(right << 32 | left, 64, kFinalPermutation);
  }

  RoundKeys round_keys_;
};

SecureBytes EncryptEachBlock(ByteView data, auto encrypt) {
  SecureBytes text = data.size() % kDesBlockSize == 0 ? SecureBytes(data.begin(), data.end())
                                                      : PadIso9797Method2(data);
  for (size_t at = 0; at < text.size(); at += kDesBlockSize) {
    const MutableByteView block = MutableByteView(text).subspan(at, kDesBlockSize);
    std::ranges::copy(UnpackBits(encrypt(PackBits(block))), block.begin());
  }
  return text;
}

uint64_t LastCbcBlock(const Des& des, const DesBlock& iv, ByteView data) {
  const SecureBytes padded = PadIso9797Method2(data);
  uint64_t chain = PackBits(iv);
  for (size_t at = 0; at < padded.size(); at += kDesBlockSize) {
    chain = des.Encrypt(chain ^ PackBits(ByteView(padded).subspan(at, kDesBlockSize)));
  }
  return chain;
}

CardMac Truncate(uint64_t bits) {
  const DesBlock block = UnpackBits(bits);
  return {block[0], block[1], block[2], block[3]};
}

}  // namespace

DesBlock DesEncryptBlock(DesKey key, const DesBlock& block) {
  return UnpackBits(Des(key).Encrypt(PackBits(block)));
}

DesBlock DesDecryptBlock(DesKey key, const DesBlock& block) {
  return UnpackBits(Des(key).Decrypt(PackBits(block)));
}

SecureBytes PadIso9797Method2(ByteView data) {
  SecureBytes padded((data.size() / kDesBlockSize + 1) * kDesBlockSize);
  *std::ranges::copy(data, padded.begin()).out = 0x80;
  return padded;
}

SecureBytes DesEcbEncrypt(DesKey key, ByteView data) {
  const Des des(key);
  return EncryptEachBlock(data, [&](uint64_t block) { return des.Encrypt(block); });
}

SecureBytes TripleDesEcbEncrypt(TripleDesKey key, ByteView data) {
  const Des k1(key.first<8>());
  const Des k2(key.last<8>());
  return EncryptEachBlock(
      data, [&](uint64_t block) { return k1.Encrypt(k2.Decrypt(k1.Encrypt(block))); });
}

CardMac DesCbcMac(DesKey key, const DesBlock& iv, ByteView data) {
  return Truncate(LastCbcBlock(Des(key), iv, data));
}

CardMac RetailMac(TripleDesKey key, const DesBlock& iv, ByteView data) {
  const Des k1(key.first<8>());
  const Des k2(key.last<8>());
  return Truncate(k1.Encrypt(k2.Decrypt(LastCbcBlock(k1, iv, data))));
}

}  // namespace qx
