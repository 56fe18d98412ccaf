// The input is all the readable memory at a pointer that a caller passes as a certificate.
#include <openssl/asn1.h>
#include <openssl/err.h>

#include "csp/caller_memory.h"
#include "csp/der_sequence.h"
#include "fuzz/fuzzer.h"

namespace qx {
namespace {

ByteView readable;

}  // namespace

// Stands in for the one that asks Windows.
std::optional<ByteView> ReadableBytes(const uint8_t* start, size_t size) {
  if (size > readable.subspan(static_cast<size_t>(start - readable.data())).size()) return {};
  return ByteView(start, size);
}

void fuzz::Fuzz(ByteView input) {
  readable = input;
  const std::optional<ByteView> sequence = ReadSequence(input.data());
  if (sequence) REQUIRE(sequence->data() == input.data() && sequence->size() <= input.size());

  // libcrypto is the judge of definite lengths of up to four bytes.
  if (input.size() < 2 || input[1] == 0x80 || input[1] > 0x84) return;
  const uint8_t* content = input.data();
  long length = 0;
  int tag = 0;
  int tag_class = 0;
  const int form =
      ASN1_get_object(&content, &length, &tag, &tag_class, static_cast<long>(input.size()));
  ERR_clear_error();
  const bool is_sequence = input[0] == 0x30 && form == V_ASN1_CONSTRUCTED;
  if (is_sequence) REQUIRE(sequence && sequence->data() + sequence->size() == content + length);
  if (sequence && sequence->size() < input.size()) REQUIRE(is_sequence);
}

}  // namespace qx
