// Single calls of the cryptographic functions, with an eye on what they write.
#pragma once

#include "pkcs11/engine/cipher_reference.h"
#include "support/pkcs11_test.h"
#include "support/reference_crypto.h"

namespace qx::test {

// The length is what the call left there, also after a refusal, so a test can read the size that
// was asked for when its buffer was too small.
struct Answer {
  CK_RV rv;
  CK_ULONG length;
  Bytes bytes;  // Only after a success.
};

class EngineTest : public Pkcs11Test {
 protected:
  static constexpr CK_ULONG kPlenty = 1024;

  CK_RV Init(CK_C_EncryptInit init, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key) {
    return init(session, &mechanism, key);
  }
  CK_RV DigestInit(CK_MECHANISM mechanism) { return p11->C_DigestInit(session, &mechanism); }

  // Input and output share one buffer, and nothing may be written behind `room` bytes.
  Answer Step(CK_C_Encrypt step, ByteView in, CK_ULONG room = kPlenty) {
    Bytes buffer = ToBytes(in);
    // The tail of 32 guard bytes starts at `room`, not at the end of the input. With 128 bytes in
    // and room for 127, the buffer has 160 bytes, and the 33 from offset 127 on must stay as they
    // are, the last input byte among them.
    buffer.resize(std::max<size_t>(in.size(), room) + 32, 0xA5);
    // Part of the tail can be input, so it is compared with a copy and not with the fill value.
    const Bytes behind = ToBytes(ByteView(buffer).subspan(room));
    CK_ULONG length = room;
    const CK_RV rv = step(session, buffer.data(), in.size(), buffer.data(), &length);
    EXPECT_EQ(ToBytes(ByteView(buffer).subspan(room)), behind) << "written beyond the buffer";
    buffer.resize(rv == CKR_OK ? length : 0);
    return {rv, length, buffer};
  }

  Answer Final(CK_C_EncryptFinal final, CK_ULONG room = kPlenty) {
    Bytes buffer(room + 32, 0xA5);
    CK_ULONG length = room;
    const CK_RV rv = final(session, buffer.data(), &length);
    EXPECT_THAT(ToBytes(ByteView(buffer).subspan(room)), testing::Each(0xA5));
    buffer.resize(rv == CKR_OK ? length : 0);
    return {rv, length, buffer};
  }

  CK_ULONG LengthFor(CK_C_Encrypt step, ByteView in) {
    // A length that no answer here has, so a call that leaves it untouched is noticed by the
    // caller's comparison.
    CK_ULONG length = 0xDEAD;
    EXPECT_EQ(step(session, In(in), in.size(), nullptr, &length), CKR_OK);
    return length;
  }

  CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Attrs& more = {}) {
    return Create(SecretKeyTemplate(type, secret) + more);
  }
  KeyPair SessionKeyPair(const RsaKey& key = TestKey()) {
    return ImportKeyPair(key, {{CKA_TOKEN, false}, {CKA_PRIVATE, false}});
  }
  // The mechanism only points to the fixture's `iv`. Changing `iv` before the init changes what
  // the init reads.
  CK_MECHANISM WithIv(CK_MECHANISM_TYPE type) { return {type, iv.data(), iv.size()}; }

  const Bytes secret = Pattern(24, 7);
  Bytes iv = Pattern(8, 99);
};

inline void Append(Bytes& to, const Answer& answer) {
  EXPECT_EQ(answer.rv, CKR_OK);
  std::ranges::copy(answer.bytes, std::back_inserter(to));
}

}  // namespace qx::test
