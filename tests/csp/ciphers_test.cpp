// Encrypting and decrypting, whole and in pieces.
#include <numeric>

#include "support/csp_test.h"
#include "support/reference_crypto.h"

namespace qx::test {
namespace {

using testing::IsEmpty;
class Ciphers : public CspKeysTest {
 protected:
  // CryptoAPI gives its own handles for the provider's, so this is how to learn a key's value.
  Bytes ValueOfTheOnlyKey() { return Get(FindOne({{CKA_CLASS, CKO_SECRET_KEY}}), CKA_VALUE); }
};

const ByteView kIv = AsBytes("initial!");

// The bytes count up from 1, so a lost, repeated or moved block shows. Message(16) ends in 16, a
// value that one of the tests below relies on.
Bytes Message(size_t size) {
  Bytes message(size);
  std::iota(message.begin(), message.end(), 1);
  return message;
}

void Append(Bytes& to, ByteView piece) { to.insert(to.end(), piece.begin(), piece.end()); }

// The two providers differ by design in what they choose for a caller who says nothing.
void SetSameParameters(HCRYPTKEY key, ALG_ID algorithm) {
  if (algorithm != CALG_RC4) {
    EXPECT_EQ(SetKeyParam(key, KP_IV, kIv), kOk);
  }
  if (algorithm == CALG_RC2) {
    EXPECT_EQ(SetKeyParam(key, KP_EFFECTIVE_KEYLEN, BytesOf(DWORD{56})), kOk);
  }
  // Keys of 40 bits have five bytes of their own, and both sides need the same eleven bytes of
  // salt to arrive at the same 16.
  if (KeyNumber(key, KP_KEYLEN) == 40) {
    const CRYPT_DATA_BLOB salt = {11, In("eleven salt")};
    EXPECT_EQ(SetKeyParam(key, KP_SALT_EX, BytesOf(salt)), kOk);
  }
}

// The key travels as it would between two parties. The receiver's public key goes to the sender,
// which wraps a fresh session key with it, and the receiver unwraps that with its private key. The
// key size sits in the upper half of the flags, 40 giving 0x00280000, and 0 leaves the choice to
// the provider.
void ExpectKeyCrosses(HCRYPTPROV from, HCRYPTPROV to, ALG_ID algorithm, DWORD bits) {
  const KeyHandle exchange = UserKey(to, AT_KEYEXCHANGE);
  const KeyHandle recipient = Import(from, Export(exchange, PUBLICKEYBLOB));
  const KeyHandle sent = GenKey(from, algorithm, bits << 16 | CRYPT_EXPORTABLE);
  SetSameParameters(sent, algorithm);
  const KeyHandle received = Import(to, Export(sent, SIMPLEBLOB, recipient), exchange);
  SetSameParameters(received, algorithm);

  const Bytes encrypted = EncryptPiece(sent, Message(37));
  EXPECT_NE(encrypted, Message(37));
  EXPECT_EQ(DecryptPiece(received, encrypted), Message(37));
}

TEST_F(Ciphers, SessionKeysCrossWithTheSoftwareProviderInBothDirections) {
  const ContextHandle software = AcquireSoftwareProvider();
  // As a receiver the software provider needs an exchange pair too, which UserKey looks up in
  // ExpectKeyCrosses.
  Import(software, PrivateKeyBlob(TestKey(2)));
  const std::pair<ALG_ID, DWORD> keys[] = {{CALG_DES, 0},   {CALG_3DES, 0}, {CALG_RC2, 40},
                                           {CALG_RC2, 128}, {CALG_RC4, 40}, {CALG_RC4, 128}};
  for (const auto& [algorithm, bits] : keys) {
    SCOPED_TRACE(testing::Message() << std::hex << algorithm << std::dec << '/' << bits);
    ExpectKeyCrosses(context, software, algorithm, bits);
    ExpectKeyCrosses(software, context, algorithm, bits);
  }
}

TEST_F(Ciphers, PiecesGiveWhatTheWholeGivesEvenWhenSomeAreEmpty) {
  const KeyHandle key = GenKey(context, CALG_3DES);
  const Bytes message = Message(43);
  const Bytes whole = EncryptPiece(key, message);
  ASSERT_EQ(whole.size(), 48U);

  Bytes encrypted;
  ByteView rest = message;
  // The sizes add up to 43. The first three make only 7 bytes, less than a block, and the 20 that
  // follow bring the sum to 27, across several blocks. At the end 3 bytes wait, which the final
  // empty piece pads to 8.
  for (const size_t size : {5, 0, 2, 20, 8, 8}) {
    Append(encrypted, EncryptPiece(key, rest.first(size), false));
    rest = rest.subspan(size);
  }
  Append(encrypted, EncryptPiece(key, {}));
  EXPECT_EQ(encrypted, whole);

  Bytes decrypted = DecryptPiece(key, ByteView(whole).first(16), false);
  EXPECT_THAT(DecryptPiece(key, {}, false), IsEmpty());
  Append(decrypted, DecryptPiece(key, ByteView(whole).subspan(16)));
  EXPECT_EQ(decrypted, message);
}

TEST_F(Ciphers, LengthQueryCountsThePaddingAndTheBytesThatWait) {
  const KeyHandle key = GenKey(context, CALG_DES);
  const auto query = [&](DWORD length) {
    return CryptEncrypt(key, 0, TRUE, 0, nullptr, &length, 0) ? length : 0;
  };
  EXPECT_EQ(query(7), 8U);
  EXPECT_EQ(query(8), 16U);
  // Padded to a multiple of eight this would be 0x100000000, more than a DWORD holds. For a failed
  // call the lambda returns 0.
  EXPECT_EQ(query(0xFFFFFFFC), 0U);
  EXPECT_THAT(EncryptPiece(key, Message(5), false), IsEmpty());
  // Five bytes wait and seven are asked about, 12 in all, so 16 with padding. The query itself
  // must not add to what waits, which the real call on the next line confirms.
  EXPECT_EQ(query(7), 16U);
  EXPECT_EQ(EncryptPiece(key, Message(7)).size(), 16U);
}

TEST_F(Ciphers, RsaBetweenTwoPiecesLeavesTheStreamAlone) {
  const KeyHandle exchange = UserKey(context, AT_KEYEXCHANGE);
  const KeyHandle key = GenKey(context, CALG_DES);
  // Covers the three uses of the RSA keys: encryption, signing and the wrapping of a session key.
  // They run while a DES message is open, after 11 bytes with 3 of them still waiting, and must
  // disturb neither these nor the chaining.
  const auto use_rsa = [&] {
    EXPECT_EQ(DecryptPiece(exchange, EncryptPiece(exchange, Message(9))), Message(9));
    EXPECT_TRUE(ContainerSignsAs(context, AT_SIGNATURE, signature_pair));
    Import(context, Export(GenKey(context, CALG_RC4), SIMPLEBLOB, exchange));
  };
  const Bytes message = Message(20);
  const Bytes whole = EncryptPiece(key, message);

  Bytes out = EncryptPiece(key, ByteView(message).first(11), false);
  use_rsa();
  Append(out, EncryptPiece(key, ByteView(message).subspan(11)));
  EXPECT_EQ(out, whole);

  out = DecryptPiece(key, ByteView(whole).first(8), false);
  use_rsa();
  Append(out, DecryptPiece(key, ByteView(whole).subspan(8)));
  EXPECT_EQ(out, message);
}

TEST_F(Ciphers, NoEarlierCallSpoilsALaterMessage) {
  const KeyHandle key = GenKey(context, CALG_DES);
  const Bytes message = Message(16);
  const Bytes encrypted = EncryptPiece(key, message);
  // Takes its data by value, so that a decryption in place cannot change the caller's message.
  const auto decrypt = [&](Bytes data, BOOL final) {
    DWORD length = data.size();
    return ErrorOf(CryptDecrypt(key, 0, final, 0, data.data(), &length));
  };
  const KeyHandle rc4 = GenKey(context, CALG_RC4);
  // Each call leaves something that could leak into the next message: an open message on another
  // key, a decryption that failed, or a buffer that was too small.
  const std::function<void()> earlier_calls[] = {
      [&] { EXPECT_EQ(DecryptPiece(rc4, message).size(), 16U); },
      [&] { EXPECT_THAT(EncryptPiece(GenKey(context, CALG_3DES), Message(5), false), IsEmpty()); },
      [&] { EXPECT_EQ(DecryptPiece(GenKey(context, CALG_3DES), message, false).size(), 16U); },
      [&] { EXPECT_EQ(decrypt(Message(12), FALSE), NTE_BAD_DATA); },
      [&] { EXPECT_EQ(decrypt(Message(12), TRUE), NTE_FAIL); },
      // Without its last block the message ends in 16, which is no padding.
      [&] { EXPECT_EQ(decrypt(ToBytes(ByteView(encrypted).first(16)), TRUE), NTE_BAD_DATA); },
      [&] {
        Bytes data = message;
        DWORD length = data.size();
        // 16 bytes become 24 with padding, so a room of 23 is one byte short. Length and data must
        // stay as they were for the caller to try again.
        EXPECT_EQ(ErrorOf(CryptEncrypt(key, 0, TRUE, 0, data.data(), &length, 23)),
                  ERROR_MORE_DATA);
        EXPECT_EQ(length, 16U);
        EXPECT_EQ(data, message);
      },
      [&] {
        // The card has no such cipher.
        const KeyHandle vendor_key = GenKey(context, CALG_SSF33);
        Bytes data = message;
        DWORD length = data.size();
        EXPECT_EQ(ErrorOf(CryptDecrypt(vendor_key, 0, FALSE, 0, data.data(), &length)), NTE_FAIL);
      },
  };
  for (const auto& call : earlier_calls) {
    SCOPED_TRACE(&call - earlier_calls);
    call();
    // The call is made once before a decryption and once before an encryption, since either
    // direction could pick up what it left behind.
    EXPECT_EQ(DecryptPiece(key, encrypted), message);
    call();
    EXPECT_EQ(EncryptPiece(key, message), encrypted);
  }
}

// A piece for which the caller's buffer has no room, with the data and the length as it left them.
LONG EncryptWithoutRoom(HCRYPTKEY key, ByteView piece, bool final, DWORD room) {
  Bytes buffer = ToBytes(piece);
  DWORD length = buffer.size();
  // The buffer really has the room that is announced. The extra byte keeps it from being empty, as
  // a null pointer would turn the call into a length query.
  buffer.resize(std::max<size_t>(buffer.size(), room) + 1);
  const LONG error = ErrorOf(CryptEncrypt(key, 0, final, 0, buffer.data(), &length, room));
  EXPECT_EQ(length, piece.size());
  buffer.resize(piece.size());
  EXPECT_EQ(buffer, ToBytes(piece));
  return error;
}

TEST_F(Ciphers, APieceGivenAgainWithRoomGoesOnWithTheMessage) {
  const KeyHandle key = GenKey(context, CALG_DES);
  ASSERT_EQ(SetKeyParam(key, KP_IV, kIv), kOk);
  const Bytes message = Message(16);
  const ByteView pieces = message;

  Bytes encrypted = EncryptPiece(key, pieces.first(5), false);
  // The 5 bytes that wait and these 3 fill a block of 8, for which a room of 3 is too small. Had
  // the refused piece been kept, the next call would add the same 3 bytes twice.
  EXPECT_EQ(EncryptWithoutRoom(key, pieces.subspan(5, 3), false, 3), ERROR_MORE_DATA);
  Append(encrypted, EncryptPiece(key, pieces.subspan(5, 3), false));
  Append(encrypted, EncryptPiece(key, pieces.subspan(8)));

  EXPECT_EQ(encrypted,
            ReferenceEncipher(MessageCipher::kDesCbcPad, ValueOfTheOnlyKey(), kIv, message));
  EXPECT_EQ(DecryptPiece(key, encrypted), message);
}

TEST_F(Ciphers, APieceWithoutRoomLeavesTheRunningMessageAsItWas) {
  enum class Refused { kSameKey, kAnotherKey };
  // RC4 has no row for the same key: its output is as long as its input, so the room offered below
  // would be enough and nothing would be refused.
  const struct {
    ALG_ID algorithm;
    bool encrypting;
    Refused refused;
  } cases[] = {
      {CALG_DES, true, Refused::kSameKey},    {CALG_DES, true, Refused::kAnotherKey},
      {CALG_DES, false, Refused::kSameKey},   {CALG_DES, false, Refused::kAnotherKey},
      {CALG_RC4, true, Refused::kAnotherKey}, {CALG_RC4, false, Refused::kAnotherKey},
  };
  const Bytes message = Message(21);
  for (const auto& [algorithm, encrypting, refused] : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << algorithm << (encrypting ? " en" : " de")
                                    << "crypting, refused " << static_cast<int>(refused));
    const bool block_cipher = algorithm == CALG_DES;
    const KeyHandle key = GenKey(context, algorithm);
    const Bytes encrypted =
        ReferenceEncipher(block_cipher ? MessageCipher::kDesCbcPad : MessageCipher::kRc4,
                          ValueOfTheOnlyKey(), kIv, message);
    // Made only after the reference ciphertext, because ValueOfTheOnlyKey expects to find a single
    // secret key.
    const KeyHandle another_key = GenKey(context, CALG_DES);
    if (block_cipher) {
      ASSERT_EQ(SetKeyParam(key, KP_IV, kIv), kOk);
    }
    const ByteView input = encrypting ? message : encrypted;
    // Not a whole number of blocks, unless the pieces are ciphertext.
    const size_t first = block_cipher && !encrypting ? 16 : 13;
    const auto piece = [&key, encrypting = encrypting](ByteView data, bool final) {
      return encrypting ? EncryptPiece(key, data, final) : DecryptPiece(key, data, final);
    };

    Bytes output = piece(input.first(first), false);
    const ByteView rest = input.subspan(first);
    EXPECT_EQ(EncryptWithoutRoom(refused == Refused::kSameKey ? key : another_key, rest, true,
                                 rest.size()),
              ERROR_MORE_DATA);
    Append(output, piece(rest, true));
    EXPECT_EQ(output, encrypting ? encrypted : message);
  }
}

TEST_F(Ciphers, SettingTheIvBeginsANewMessage) {
  const KeyHandle key = GenKey(context, CALG_3DES);
  const Bytes message = Message(20);
  ASSERT_EQ(SetKeyParam(key, KP_IV, kIv), kOk);
  const Bytes encrypted = EncryptPiece(key, message);

  // Messages given up half way, as when the user cancels.
  EXPECT_EQ(EncryptPiece(key, Message(13), false).size(), 8U);
  // Of the 13 bytes 5 still wait. Setting the IV must drop them as well as the chaining block, or
  // they would open the next message.
  ASSERT_EQ(SetKeyParam(key, KP_IV, kIv), kOk);
  EXPECT_EQ(EncryptPiece(key, message), encrypted);

  std::ignore = DecryptPiece(key, ByteView(encrypted).first(16), false);
  ASSERT_EQ(SetKeyParam(key, KP_IV, kIv), kOk);
  EXPECT_EQ(DecryptPiece(key, encrypted), message);
}

TEST_F(Ciphers, Rc4RunsOnPastTheLastPieceUntilTheDirectionChanges) {
  const KeyHandle key = GenKey(context, CALG_RC4);
  Bytes encrypted = EncryptPiece(key, AsBytes("first"));
  // The final piece does not rewind the key stream, so this one goes on at the sixth byte. The
  // change to decryption does rewind it, and both pieces come out as one message.
  Append(encrypted, EncryptPiece(key, AsBytes("second")));
  EXPECT_EQ(DecryptPiece(key, encrypted), ToBytes("firstsecond"));
}

TEST_F(Ciphers, NewSaltLeavesARunningRc4StreamOnItsOldKey) {
  const KeyHandle key = GenKey(context, CALG_RC4);
  const Bytes unsalted = ValueOfTheOnlyKey();
  Bytes encrypted = EncryptPiece(key, AsBytes("first"));
  // Salt changes the value of the key, so the unsalted one had to be read before. The open stream
  // keeps it, and only the decryption below, which begins a new stream, uses the salted value of
  // 16 bytes.
  ASSERT_EQ(SetKeyParam(key, KP_SALT, AsBytes("eleven salt")), kOk);
  Append(encrypted, EncryptPiece(key, AsBytes("second")));
  EXPECT_EQ(encrypted,
            ReferenceEncipher(MessageCipher::kRc4, unsalted, {}, AsBytes("firstsecond")));

  const Bytes salted = ValueOfTheOnlyKey();
  ASSERT_EQ(salted.size(), 16U);
  EXPECT_EQ(DecryptPiece(key, ReferenceEncipher(MessageCipher::kRc4, salted, {}, AsBytes("next"))),
            ToBytes("next"));
}

TEST_F(Ciphers, ExchangeKeyThatCannotBeReachedIsNoBadKey) {
  // The token's objects cannot be brought up to date, so no session takes a key of the token.
  token.Inject({.ins = sim::Ins::kReadBinary, .file = sim::kPrivateEf, .times = sim::kAlways},
               sim::Refuse(sim::sw::kMemoryFailure));
  // Makes the provider read the token anew, now with the fault in place.
  Replug();
  Login();
  context = Acquire(kContainer);
  const KeyHandle key = UserKey(context, AT_KEYEXCHANGE);
  Bytes data = Message(128);
  // 117 is the most that a key of 128 bytes can take, as PKCS #1 padding needs at least 11.
  DWORD length = 117;
  EXPECT_EQ(ErrorOf(CryptEncrypt(key, 0, TRUE, 0, data.data(), &length, 128)), NTE_FAIL);
  EXPECT_EQ(length, 117U);
  EXPECT_EQ(data, Message(128));

  token.ClearFaults();
  // The handle obtained during the fault works as soon as the fault is gone. The reference has the
  // high byte first, hence the reversal.
  EXPECT_EQ(ReferenceDecrypt(exchange_pair, Reversed(EncryptPiece(key, Message(117)))),
            Message(117));
}

TEST_F(Ciphers, ExchangeKeyWorksInLittleEndianAndKeepsTheDataOnAFailure) {
  const KeyHandle key = UserKey(context, AT_KEYEXCHANGE);
  const Bytes message = Message(117);
  EXPECT_EQ(ReferenceDecrypt(exchange_pair, Reversed(EncryptPiece(key, message))), message);
  EXPECT_EQ(DecryptPiece(key, Reversed(ReferenceEncrypt(exchange_pair, message))), message);

  Bytes data = Message(128);
  DWORD length = 117;
  EXPECT_EQ(ErrorOf(CryptEncrypt(key, 0, TRUE, 0, data.data(), &length, 127)), ERROR_MORE_DATA);
  EXPECT_EQ(length, 117U);
  EXPECT_TRUE(CryptEncrypt(key, 0, TRUE, 0, nullptr, &length, 0));
  EXPECT_EQ(length, 128U);
  // These 128 bytes were not made with the key. The failed decryption must leave them in the
  // buffer instead of a partial result.
  EXPECT_EQ(ErrorOf(CryptDecrypt(key, 0, TRUE, 0, data.data(), &length)), NTE_BAD_KEY);
  EXPECT_EQ(data, Message(128));

  const KeyHandle signing = UserKey(context, AT_SIGNATURE);
  // A signature key is refused even for a mere length query.
  EXPECT_EQ(ErrorOf(CryptEncrypt(signing, 0, TRUE, 0, nullptr, &length, 0)), NTE_BAD_KEY);
}

}  // namespace
}  // namespace qx::test
