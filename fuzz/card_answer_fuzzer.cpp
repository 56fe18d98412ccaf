// The input is the number of bytes that a command expects, and then the card's reply to it.
#include "card/apdu.h"
#include "card/card_answers.h"
#include "card/key_records.h"
#include "fuzz/fuzzer.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

namespace qx::fuzz {
namespace {

// The answer begins with the record that the card was given, less its first two bytes.
void CheckPublicKey(ByteView answer) {
  const std::optional<RsaPublicNumbers> key = ParsePublicKey(answer);
  if (!key) return;
  REQUIRE(!key->modulus.empty() && !key->exponent.empty());
  const auto record = BuildRsaKeyRecord(KeyRecordKind::kPublicKey, key->exponent, key->modulus);
  if (record) REQUIRE(AsText(answer).starts_with(AsText(*record).substr(2)));
}

void CheckAtrFile(ByteView atr) {
  const std::optional<Bytes> file = MakeAtrFile(atr, kEdition.customer_code);
  if (!file) return;
  REQUIRE(file->size() == atr.size() - 2);
  REQUIRE(SameBytes(ByteView(*file).subspan(9, 3), ByteView(kEdition.customer_code).last(3)));
}

}  // namespace

void Fuzz(ByteView input) {
  ByteReader reader(input);
  const size_t expected = reader.U8();
  const ByteView reply = reader.TakeRest();

  const CardAnswer answer = ParseAnswer(reply, expected);
  REQUIRE(expected == 0 || answer.data.size() <= expected);
  if (!IsTransportStatus(answer.status)) {
    REQUIRE(SameBytes(ByteWriter().Put(answer.data).U16Be(answer.status).View(), reply));
  }
  REQUIRE(ParseFileSize(answer.data).has_value() == (answer.data.size() >= 2));
  CheckPublicKey(answer.data);
  CheckAtrFile(reply);
}

}  // namespace qx::fuzz
