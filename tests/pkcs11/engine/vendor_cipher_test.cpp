/*
 * Runs SymmetricCipher without a session or a module around it and compares it with a chain
 * computed here. Start turns a mechanism into settings, makes a key object on the fake host and
 * hands its loaded key to the cipher; Whole and Feed then run it in one call or in pieces. The
 * blocks go through a toy function on both sides, so the tests judge chaining, padding, buffering
 * and errors, not the real algorithms. The host is shared by all ciphers of a test, and changing
 * its card or login changes what later steps return.
 */
#include <gtest/gtest.h>

#include "pkcs11/engine/cipher_reference.h"
#include "pkcs11/engine/symmetric_cipher.h"
#include "token/objects/fake_host.h"
#include "token/objects/secret_key_object.h"

namespace qx::test {
namespace {

using enum CipherDirection;

class VendorCiphers : public testing::Test {
 protected:
  SymmetricCipher Start(CK_MECHANISM_TYPE type, CipherDirection direction, ByteView value) {
    CipherSettings settings;
    // The settings come first, because the type of the key object is taken from them. The chaining
    // value is passed for every mechanism, also for ECB, which must accept it and not use it.
    EXPECT_EQ(ReadCipherSettings({type, iv.data(), iv.size()}, direction, settings), CKR_OK);
    const auto key = SecretKeyObject::Make(host, settings.mechanism.key_type);
    EXPECT_EQ(key->SetAttributeValue(CKA_VALUE, value), CKR_OK);
    return {settings, key->LoadKey(direction)};
  }

  // In place.
  static Bytes Whole(SymmetricCipher cipher, Bytes data, CK_RV expected = CKR_OK) {
    const size_t length = data.size();
    // Sixteen bytes more than the data, for the block that padding may add.
    data.resize(length + 16);
    CK_ULONG room = data.size();
    const StepResult result = cipher.Whole({data.data(), length}, {data.data(), room});
    EXPECT_EQ(result.rv, expected);
    EXPECT_TRUE(result.ends_operation);
    // The cipher has put the length of its result into `room`. After an expected error the bytes
    // mean nothing, and the callers ignore them.
    data.resize(room);
    return data;
  }

  // An empty piece stands for the end and calls Final. After an error nothing is added to `out`,
  // so a test can feed the same piece again.
  static void Feed(SymmetricCipher& cipher, ByteView piece, Bytes& out, CK_RV expected = CKR_OK) {
    Bytes buffer(piece.size() + 32);
    CK_ULONG room = buffer.size();
    const CallerOutput output(buffer.data(), room);
    const StepResult result =
        piece.empty() ? cipher.Final(output) : cipher.Update({piece.data(), piece.size()}, output);
    EXPECT_EQ(result.rv, expected);
    if (result.rv == CKR_OK) std::copy_n(buffer.begin(), room, std::back_inserter(out));
  }

  static Bytes InPieces(SymmetricCipher cipher, ByteView data) {
    Bytes out;
    // The cuts at 17 and 39 lie inside blocks of 16, so the cipher has to carry a rest from one
    // call to the next. Data of 61 bytes arrive as 17, 22 and 22. The data must have at least 39
    // bytes.
    for (const ByteView piece : {data.first(17), data.subspan(17, 22), data.subspan(39), {}}) {
      Feed(cipher, piece, out);
    }
    return out;
  }

  static Bytes Reference(const Bytes& key, const Bytes& chain, const Bytes& data) {
    return EncryptBlocks([&](ByteView block) { return ToyEncrypt(key, block); }, 16, chain, data);
  }

  FakeHost host;
  Bytes iv = Pattern(16, 90);
  const Bytes key32 = Pattern(32, 5);
};

TEST_F(VendorCiphers, EveryModeAgreesWithTheCardsBlockFunction) {
  struct Case {
    CK_MECHANISM_TYPE type;
    size_t key_length;
    bool chained;
    bool padded;
  };
  for (const auto& [type, key_length, chained, padded] :
       {Case{CKM_VENDOR_SSF33_ECB, 16, false, false}, Case{CKM_VENDOR_SSF33_CBC, 16, true, false},
        Case{CKM_VENDOR_SSF33_CBC_PAD, 16, true, true}, Case{CKM_VENDOR_SCB2_ECB, 32, false, false},
        Case{CKM_VENDOR_SCB2_CBC, 32, true, false},
        Case{CKM_VENDOR_SCB2_CBC_PAD, 32, true, true}}) {
    SCOPED_TRACE(type);
    const Bytes key = Pattern(key_length, 5);
    // Padding brings 61 bytes to 64 with three bytes of value 3. Without padding the data have to
    // be whole blocks already.
    const Bytes plain = Pattern(padded ? 61 : 64);
    const Bytes expected =
        Reference(key, chained ? iv : Bytes(), padded ? WithPadding(plain, 16) : plain);
    EXPECT_EQ(Whole(Start(type, kEncrypt, key), plain), expected);
    EXPECT_EQ(Whole(Start(type, kDecrypt, key), expected), plain);
    EXPECT_EQ(InPieces(Start(type, kEncrypt, key), plain), expected);
    EXPECT_EQ(InPieces(Start(type, kDecrypt, key), expected), plain);
  }
}

TEST_F(VendorCiphers, StreamSurvivesAnotherKeyAndACardError) {
  const Bytes plain = Pattern(48);
  SymmetricCipher cipher = Start(CKM_VENDOR_SCB2_CBC, kEncrypt, key32);
  Bytes out;
  Feed(cipher, ByteView(plain).first(20), out);
  // Another key is used on the same card in between, so the first cipher cannot rely on its own
  // key still being the one in place.
  Whole(Start(CKM_VENDOR_SCB2_ECB, kEncrypt, Pattern(32, 6)), plain);
  host.card->answer = CKR_DEVICE_ERROR;
  // The failed step must leave the chain and the 4 bytes left over from the first 20 as they were.
  // The same 28 bytes are then fed again, and 4 + 28 complete the last two blocks.
  Feed(cipher, ByteView(plain).subspan(20), out, CKR_DEVICE_ERROR);
  host.card->answer = CKR_OK;
  Feed(cipher, ByteView(plain).subspan(20), out);
  EXPECT_EQ(out, Reference(key32, iv, plain));
}

TEST_F(VendorCiphers, EveryPaddingByteIsChecked) {
  // The last byte gives the number of padding bytes. Here it is 0, then 17, which is more than a
  // block, and then 4 with a 3 among the four bytes it covers.
  for (const Bytes& tail : {Bytes{4, 4, 4, 0}, Bytes{4, 4, 4, 17}, Bytes{3, 4, 4, 4}}) {
    Bytes block(16);
    std::ranges::copy(tail, block.end() - 4);
    Whole(Start(CKM_VENDOR_SCB2_CBC_PAD, kDecrypt, key32), Reference(key32, iv, block),
          CKR_DATA_INVALID);
  }
}

// The key can be loaded in each case; it is the step that reports the missing login or card.
TEST_F(VendorCiphers, BothNeedACardAndOnlySsf33ALogin) {
  host.logged_in = false;
  Whole(Start(CKM_VENDOR_SSF33_ECB, kEncrypt, key32), Bytes(16), CKR_USER_NOT_LOGGED_IN);
  Whole(Start(CKM_VENDOR_SCB2_ECB, kEncrypt, key32), Bytes(16), CKR_OK);
  host.card.reset();
  Whole(Start(CKM_VENDOR_SCB2_ECB, kEncrypt, key32), Bytes(16), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(VendorCiphers, EmptyBufferAsksForThePaddedLength) {
  Bytes data(16);
  // The buffer's address is given, but with no room it counts as a question. A full block of 16
  // gets a whole block of padding, hence 32, and the operation stays open for the real call.
  CK_ULONG room = 0;
  const StepResult result =
      Start(CKM_VENDOR_SCB2_CBC_PAD, kEncrypt, key32).Whole({data.data(), 16}, {data.data(), room});
  EXPECT_EQ(result.rv, CKR_OK);
  EXPECT_FALSE(result.ends_operation);
  EXPECT_EQ(room, 32U);
}

}  // namespace
}  // namespace qx::test
