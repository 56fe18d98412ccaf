/*
 * Turns a command into the bytes that go to the card, and the card's reply into data and a status.
 * A plain command is the header, one length byte and the data. The other modes append a MAC over
 * all that precedes it, and the encrypting one first puts ciphertext in place of the data, so that
 * the MAC covers what is really sent.
 */
#include "card/apdu.h"

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

namespace qx {
namespace {

constexpr size_t kMaxLengthByte = 255;

static_assert(sizeof(ApduHeader) == 4);

bool IsSingleDes(ByteView key) { return key.size() == DesKey::extent; }

ByteWriter StartCommand(const Apdu& apdu, size_t length_byte) {
  ByteWriter command;
  command.Put(BytesOf(apdu.header)).U8(static_cast<uint8_t>(length_byte));
  return command;
}

// The length goes under the encryption too, so that the card can tell the data from the padding.
SecureBytes EncryptData(const Apdu& apdu) {
  // Method 2 adds at least one byte: 5 data bytes become 1 + 5 + 2 = 8, but 7 become 1 + 7 + 8 =
  // 16.
  const SecureBytes plain = PadIso9797Method2(
      ByteWriter().U8(static_cast<uint8_t>(apdu.data.size())).Put(apdu.data).View());
  return IsSingleDes(apdu.key) ? DesEcbEncrypt(DesKey(apdu.key), plain)
                               : TripleDesEcbEncrypt(TripleDesKey(apdu.key), plain);
}

std::optional<SecureBytes> EncodeWithMac(const Apdu& apdu, ByteView body, const DesBlock& iv) {
  const size_t length = body.size() + sizeof(CardMac);
  // Encryption and the MAC lengthen the body, so data that passed the limit in EncodeApdu can
  // still be too long here.
  if (length > kMaxLengthByte) return std::nullopt;

  ByteWriter command = StartCommand(apdu, length);
  command.Put(body);
  const CardMac mac = IsSingleDes(apdu.key) ? DesCbcMac(DesKey(apdu.key), iv, command.View())
                                            : RetailMac(TripleDesKey(apdu.key), iv, command.View());
  return command.Put(mac).Finish();
}

}  // namespace

std::optional<SecureBytes> EncodeApdu(const Apdu& apdu, const DesBlock& challenge) {
  if (apdu.data.size() > kMaxLengthByte || apdu.le > kMaxLengthByte) return std::nullopt;
  if (apdu.mode == SmMode::kPlain) {
    const size_t length = apdu.data.empty() ? apdu.le : apdu.data.size();
    return StartCommand(apdu, length).Put(apdu.data).Finish();
  }

  // Has to precede both calls below, which take any key that is not single DES for a triple DES
  // one.
  if (!IsSingleDes(apdu.key) && apdu.key.size() != TripleDesKey::extent) return std::nullopt;
  if (apdu.mode == SmMode::kMac) return EncodeWithMac(apdu, apdu.data, challenge);
  return EncodeWithMac(apdu, EncryptData(apdu), challenge);
}

CardAnswer ParseAnswer(ByteView reply, size_t le) {
  if (reply.size() < sizeof(CardAnswer::status)) return {.status = SW_TRANSPORT_FAILED};

  ByteReader reader(reply);
  const ByteView data = reader.Take(reply.size() - sizeof(CardAnswer::status));
  if (le != 0 && data.size() > le) return {.status = SW_REPLY_TOO_LONG};
  return {.status = reader.U16Be(), .data = SecureBytes(data.begin(), data.end())};
}

}  // namespace qx
