#include "simulator/chip/secure_messaging.h"

#include <openssl/des.h>

#include <array>
#include <functional>

#include "platform/byte_reader.h"

namespace qx::sim {
namespace {

constexpr size_t kBlockSize = 8;
using Block = std::array<uint8_t, kBlockSize>;

DES_cblock* AsDesBlock(Block& block) { return reinterpret_cast<DES_cblock*>(block.data()); }

DES_key_schedule Schedule(ByteView key) {
  auto block = ByteReader(key).Read<Block>();
  DES_key_schedule schedule;
  DES_set_key_unchecked(AsDesBlock(block), &schedule);
  return schedule;
}

// An 8-byte key serves as both halves, which makes this single DES.
void TripleDes(Block& block, ByteView key, int direction) {
  DES_key_schedule outer = Schedule(key.first(kBlockSize));
  DES_key_schedule inner = Schedule(key.last(kBlockSize));
  DES_ecb3_encrypt(AsDesBlock(block), AsDesBlock(block), &outer, &inner, &outer, direction);
}

Bytes Padded(ByteView message) {
  Bytes padded(message.begin(), message.end());
  padded.push_back(0x80);
  while (padded.size() % kBlockSize != 0) padded.push_back(0);
  return padded;
}

}  // namespace

bool HasValidMac(ByteView apdu, ByteView key, ByteView challenge) {
  if (apdu.size() < kMacSize || key.size() < kBlockSize || challenge.size() != kChallengeSize) {
    return false;
  }
  const Bytes message = Padded(apdu.first(apdu.size() - kMacSize));
  auto chain = ByteReader(challenge).Read<Block>();
  for (ByteReader reader(message); !reader.AtEnd();) {
    std::ranges::transform(chain, reader.Take(kBlockSize), chain.begin(), std::bit_xor<>());
    TripleDes(chain, reader.AtEnd() ? key : key.first(kBlockSize), DES_ENCRYPT);
  }
  return SameBytes(ByteView(chain).first(kMacSize), apdu.last(kMacSize));
}

std::optional<Bytes> DecryptCommandData(ByteView cryptogram, ByteView key) {
  if (cryptogram.empty() || cryptogram.size() % kBlockSize != 0) return std::nullopt;
  Bytes plain;
  for (ByteReader reader(cryptogram); !reader.AtEnd();) {
    auto block = reader.Read<Block>();
    TripleDes(block, key, DES_DECRYPT);
    plain.insert(plain.end(), block.begin(), block.end());
  }
  const ByteView content = ByteReader(plain).Take(1 + size_t{plain.front()});
  if (content.empty() || Padded(content) != plain) return std::nullopt;
  return Bytes(content.begin() + 1, content.end());
}

}  // namespace qx::sim
