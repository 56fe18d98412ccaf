/*
 * Takes the card's structured answers apart and builds the contents of the ATR file, giving
 * nothing for input that is too short or has the wrong tags.
 */
#include "card/card_answers.h"

#include "card/key_records.h"
#include "platform/byte_reader.h"

namespace qx {

std::optional<size_t> ParseFileSize(ByteView answer) {
  if (answer.size() < sizeof(uint16_t)) return std::nullopt;
  return ByteReader(answer.last(sizeof(uint16_t))).U16Be();
}

std::optional<RsaPublicNumbers> ParsePublicKey(ByteView answer) {
  ByteReader reader(answer);
  if (reader.U8() != kExponentTag) return std::nullopt;
  const ByteView e = reader.Take(reader.U8());
  if (reader.U8() != kModulusTag || reader.U8() != kTwoLengthBytes) return std::nullopt;
  const ByteView n = reader.Take(reader.U16Be());
  // Bytes may follow: a key does not always fill the record that formatting made for it.
  if (e.empty() || n.empty()) return std::nullopt;
  // Reverses the byte order of both numbers: 12 34 in the answer becomes 34 12.
  return RsaPublicNumbers{.modulus = Bytes(n.rbegin(), n.rend()),
                          .exponent = Bytes(e.rbegin(), e.rend())};
}

std::optional<Bytes> MakeAtrFile(ByteView atr, const CustomerCode& code) {
  constexpr size_t kOmittedBytes = 2;
  constexpr size_t kStampOffset = 11;
  const ByteView stamp = ByteView(code).subspan(1);
  if (atr.size() < kStampOffset + stamp.size()) return std::nullopt;

  Bytes file(atr.begin() + kOmittedBytes, atr.end());
  // The offset counts from the start of the ATR, but the file lacks its first two bytes, so the
  // stamp lands at 11 - 2 = 9.
  std::ranges::copy(stamp, file.begin() + (kStampOffset - kOmittedBytes));
  return file;
}

}  // namespace qx
