/*
 * Ciphertexts from the PKCS #11 calls are compared with published vectors and with results
 * computed through libcrypto. A single-block function built on libcrypto is extended to ECB and
 * CBC by the shared helper, and the fixture runs each expectation in one call or in pieces of
 * awkward lengths. The tests after that look at operation state: overlapping buffers, interleaved
 * operations, buffers that are too short, and bad input after which the same operation must go on.
 * RSA is covered at the end, including data longer than one block.
 */
#include <openssl/des.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include "pkcs11/engine/engine_fixture.h"
#include "support/hex.h"

namespace qx::test {
namespace {

// The effective key length is shared by the reference and by the mechanism parameter, and the two
// must agree or every RC2 comparison fails.
constexpr int kRc2Bits = 40;

Bytes ReferenceBlock(CK_KEY_TYPE type, ByteView key, ByteView in) {
  Bytes block = ToBytes(in);
  if (type == CKK_RC2) {
    RC2_KEY schedule;
    RC2_set_key(&schedule, static_cast<int>(key.size()), key.data(), kRc2Bits);
    RC2_ecb_encrypt(block.data(), block.data(), &schedule, RC2_ENCRYPT);
    return block;
  }
  auto* des_block = reinterpret_cast<DES_cblock*>(block.data());
  // Triple DES is encrypt, decrypt, encrypt with key bytes 0 to 7, 8 to 15 and 16 to 23. Single
  // DES stops after the first round and uses only the first 8 bytes.
  for (size_t round = 0; round < (type == CKK_DES3 ? 3 : 1); ++round) {
    DES_key_schedule schedule;
    // The unchecked variant accepts keys with wrong parity and weak keys, so any bytes will do as
    // the secret.
    DES_set_key_unchecked(reinterpret_cast<DES_cblock*>(In(key.subspan(8 * round))), &schedule);
    DES_ecb_encrypt(des_block, des_block, &schedule, round == 1 ? DES_DECRYPT : DES_ENCRYPT);
  }
  return block;
}

// RC4 only XORs a key stream onto the data, so the same function gives the ciphertext or the plain
// text.
Bytes ReferenceRc4(ByteView key, Bytes data) {
  RC4_KEY state;
  RC4_set_key(&state, static_cast<int>(key.size()), key.data());
  RC4(&state, data.size(), data.data(), data.data());
  return data;
}

class Ciphers : public EngineTest {
 protected:
  // DES, Triple DES and RC2 all have blocks of 8 bytes, so one block size serves them all.
  Bytes ReferenceCbc(CK_KEY_TYPE type, const Bytes& chain, const Bytes& data) {
    const auto encrypt = [&](ByteView block) { return ReferenceBlock(type, secret, block); };
    return EncryptBlocks(encrypt, 8, chain, data);
  }

  // What is left after the pieces of the given lengths is the last piece.
  Bytes InPieces(CK_C_EncryptUpdate update, CK_C_EncryptFinal final, ByteView data,
                 std::vector<size_t> lengths) {
    // The whole length is appended as a final entry and cut down to what remains. With 77 bytes,
    // the lengths 3, 0, 2, 11, 8, 1 and 30 use 55, and the last piece has 22.
    lengths.push_back(data.size());
    Bytes out;
    for (const size_t length : lengths) {
      const ByteView piece = data.first(std::min(length, data.size()));
      data = data.subspan(piece.size());
      // The length is asked for first and then given as the room for the output, so an update that
      // reports too little fails with its own answer.
      Append(out, Step(update, piece, LengthFor(update, piece)));
    }
    Append(out, Final(final));
    return out;
  }

  void ExpectBothWays(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& plain,
                      const Bytes& encrypted) {
    EXPECT_EQ(Encrypt(key, plain, mechanism), encrypted);
    EXPECT_EQ(Decrypt(key, encrypted, mechanism), plain);
    ASSERT_EQ(Init(p11->C_EncryptInit, mechanism, key), CKR_OK);
    // The room is exactly the size of the ciphertext, so a demand for more would fail.
    EXPECT_EQ(Step(p11->C_Encrypt, plain, encrypted.size()).bytes, encrypted);
    ASSERT_EQ(Init(p11->C_DecryptInit, mechanism, key), CKR_OK);
    // Padding makes the plain text shorter than its ciphertext, so the encrypted size is enough
    // room.
    EXPECT_EQ(Step(p11->C_Decrypt, encrypted, encrypted.size()).bytes, plain);
  }

  void ExpectBothWaysInPieces(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& plain,
                              const Bytes& encrypted) {
    ASSERT_EQ(Init(p11->C_EncryptInit, mechanism, key), CKR_OK);
    // The lengths hit different fill levels: 3, 0 and 2 leave 5 bytes pending, 11 completes
    // exactly two blocks, 8 is a block by itself, and 1 and 30 leave a remainder again.
    EXPECT_EQ(InPieces(p11->C_EncryptUpdate, p11->C_EncryptFinal, plain, {3, 0, 2, 11, 8, 1, 30}),
              encrypted);
    // A decryption takes no piece shorter than a block.
    ASSERT_EQ(Init(p11->C_DecryptInit, mechanism, key), CKR_OK);
    // These lengths add up to 63, so the last piece is 17 bytes of 80 or 14 of 77, still at least
    // a block.
    EXPECT_EQ(InPieces(p11->C_DecryptUpdate, p11->C_DecryptFinal, encrypted, {13, 8, 9, 10, 23}),
              plain);
  }
};

TEST_F(Ciphers, AgreeWithPublishedVectors) {
  struct Vector {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE key_type;
    const char* key;
    const char* parameter;
    Bytes plain;
    const char* encrypted;
  };
  const Bytes now = ToBytes("Now is the time for all ");
  const char* rc2_key = "88BCA90E90875A7F0F79C384627BAFB2";
  // The spelling "qufck" belongs to the published Triple DES vector. With the word corrected, the
  // ciphertext would no longer fit.
  for (const Vector& vector : std::vector<Vector>{
           // FIPS 81, NIST SP 800-67, RFC 2268 and RFC 6229.
           {CKM_DES_ECB, CKK_DES, "0123456789ABCDEF", "", now,
            "3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"},
           {CKM_DES_CBC, CKK_DES, "0123456789ABCDEF", "1234567890ABCDEF", now,
            "E5C7CDDE872BF27C 43E934008C389C0F 683788499A7C05F6"},
           {CKM_DES3_ECB, CKK_DES3, "0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123", "",
            ToBytes("The qufck brown fox jump"),
            "A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900"},
           {CKM_RC2_ECB, CKK_RC2, rc2_key, "40000000", Bytes(8), "1A807D272BBE5DB1"},
           {CKM_RC2_ECB, CKK_RC2, rc2_key, "80000000", Bytes(8), "2269552AB0F85CA6"},
           {CKM_RC4, CKK_RC4, "0102030405", "", Bytes(16), "B2396305F03DC027 CCC3524A0A1118A8"},
       }) {
    SCOPED_TRACE(vector.encrypted);
    // The parameter is the raw bytes of the mechanism. For RC2 in ECB mode, 40000000 is the
    // little-endian number 64 and 80000000 is 128, the effective key bits.
    Bytes parameter = FromHex(vector.parameter);
    ExpectBothWays({vector.mechanism, parameter.data(), parameter.size()},
                   Create(SecretKeyTemplate(vector.key_type, FromHex(vector.key))), vector.plain,
                   FromHex(vector.encrypted));
  }
}

TEST_F(Ciphers, EveryModeAgreesWithLibcryptoWholeAndInPieces) {
  struct Family {
    CK_KEY_TYPE type;
    CK_MECHANISM_TYPE ecb;
    CK_MECHANISM_TYPE cbc;
    CK_MECHANISM_TYPE padded;
  };
  for (const auto& [type, ecb, cbc, padded] :
       {Family{CKK_DES, CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD},
        Family{CKK_DES3, CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD},
        Family{CKK_RC2, CKM_RC2_ECB, CKM_RC2_CBC, CKM_RC2_CBC_PAD}}) {
    const CK_OBJECT_HANDLE key = SecretKey(type);
    // RC2 puts its key bits in four little-endian bytes before the IV, which makes 12 bytes, while
    // the DES families take the 8 bytes of the IV alone. The ECB modes are given the same
    // parameter, and the IV in it must not affect them.
    Bytes parameter = type == CKK_RC2 ? Bytes{kRc2Bits, 0, 0, 0} : Bytes();
    std::ranges::copy(iv, std::back_inserter(parameter));

    for (const auto& [mode, length] :
         {std::pair(ecb, 80U), {cbc, 80U}, {padded, 80U}, {padded, 77U}}) {
      SCOPED_TRACE(testing::Message() << "mechanism " << mode << ", length " << length);
      const CK_MECHANISM mechanism = {mode, parameter.data(), parameter.size()};
      const Bytes plain = Pattern(length);
      // Padding always adds something: 80 bytes grow by a whole block to 88, and 77 bytes get
      // three bytes of value 3 to make 80.
      const Bytes encrypted = ReferenceCbc(type, mode == ecb ? Bytes() : iv,
                                           mode == padded ? WithPadding(plain, 8) : plain);
      ExpectBothWays(mechanism, key, plain, encrypted);
      ExpectBothWaysInPieces(mechanism, key, plain, encrypted);
    }
  }
  ExpectBothWaysInPieces({CKM_RC4}, SecretKey(CKK_RC4), Pattern(77),
                         ReferenceRc4(secret, Pattern(77)));
  // Empty input still encrypts to one block, made up of eight bytes of value 8.
  ExpectBothWays(WithIv(CKM_DES_CBC_PAD), SecretKey(CKK_DES), {},
                 ReferenceCbc(CKK_DES, iv, Bytes(8, 8)));
}

TEST_F(Ciphers, OutputMayOverlapTheInputAtAnyOffset) {
  const CK_OBJECT_HANDLE key = SecretKey(CKK_DES);
  // The input starts at 8. Output at 3 runs ahead of it by 5 bytes, and output at 19 lies 11 bytes
  // behind its start, where writing block by block from the front would destroy input not yet
  // read.
  for (const size_t offset : {3U, 19U}) {
    Bytes buffer(64);
    std::ranges::copy(Pattern(32), buffer.begin() + 8);
    CK_ULONG length = 32;
    ASSERT_EQ(Init(p11->C_EncryptInit, WithIv(CKM_DES_CBC), key), CKR_OK);
    ASSERT_EQ(p11->C_Encrypt(session, &buffer[8], 32, &buffer[offset], &length), CKR_OK);
    EXPECT_EQ(ToBytes(ByteView(buffer).subspan(offset, 32)),
              ReferenceCbc(CKK_DES, iv, Pattern(32)));
  }
}

TEST_F(Ciphers, OperationsThatShareAKeyKeepTheirOwnState) {
  const CK_OBJECT_HANDLE key = SecretKey(CKK_RC4);
  const Bytes plain = Pattern(20);
  const Bytes encrypted = ReferenceRc4(secret, plain);
  ASSERT_EQ(Init(p11->C_DecryptInit, {CKM_RC4}, key), CKR_OK);
  Bytes out;
  // The decryption stops after 7 of 20 bytes. The encryption in between uses the same key from the
  // start of its key stream, and the remaining 13 bytes decrypt correctly only if it has not moved
  // the decryption's position.
  Append(out, Step(p11->C_DecryptUpdate, ByteView(encrypted).first(7)));
  EXPECT_EQ(Encrypt(key, plain, {CKM_RC4}), encrypted);
  Append(out, Step(p11->C_DecryptUpdate, ByteView(encrypted).subspan(7)));
  EXPECT_EQ(out, plain);
}

TEST_F(Ciphers, PendingBytesBelongToOneOperation) {
  const CK_OBJECT_HANDLE key = SecretKey(CKK_DES);
  const Bytes plain = Pattern(24);
  const Bytes encrypted = ReferenceCbc(CKK_DES, iv, plain);
  Bytes decrypted;
  ASSERT_EQ(Init(p11->C_DecryptInit, WithIv(CKM_DES_CBC), key), CKR_OK);
  // Of these 11 bytes one block can be decrypted and 3 bytes wait for the rest, while encryptions
  // come and go.
  Append(decrypted, Step(p11->C_DecryptUpdate, ByteView(encrypted).first(11)));

  ASSERT_EQ(Init(p11->C_EncryptInit, WithIv(CKM_DES_CBC), key), CKR_OK);
  EXPECT_EQ(Step(p11->C_EncryptUpdate, AsBytes("stale")).length, 0U);
  // Starting again replaces the unfinished encryption. Its 5 pending bytes must go with it, or
  // they would be put in front of the new data and alter the first block.
  ASSERT_EQ(Init(p11->C_EncryptInit, WithIv(CKM_DES_CBC), key), CKR_OK);
  EXPECT_EQ(Step(p11->C_EncryptUpdate, plain).bytes, encrypted);

  Append(decrypted, Step(p11->C_DecryptUpdate, ByteView(encrypted).subspan(11)));
  EXPECT_EQ(decrypted, plain);
}

TEST_F(Ciphers, ShortBufferGetsTheLengthAndAnotherTry) {
  const CK_OBJECT_HANDLE key = SecretKey(CKK_DES3);
  const Bytes plain = Pattern(13);
  const Bytes encrypted = ReferenceCbc(CKK_DES3, iv, WithPadding(plain, 8));
  // A refused call must report the length needed and leave the operation as it was, so that the
  // caller can repeat it with more room.
  const auto expect_too_small = [](const Answer& answer, CK_ULONG needed) {
    EXPECT_EQ(answer.rv, CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(answer.length, needed);
  };

  Bytes out;
  ASSERT_EQ(Init(p11->C_EncryptInit, WithIv(CKM_DES3_CBC_PAD), key), CKR_OK);
  // 13 bytes are padded to 16. An update can only give out the first block, so it needs 8, and the
  // last 5 bytes wait for the final call, which needs another 8.
  expect_too_small(Step(p11->C_Encrypt, plain, 15), 16);
  expect_too_small(Step(p11->C_EncryptUpdate, plain, 7), 8);
  Append(out, Step(p11->C_EncryptUpdate, plain, 8));
  expect_too_small(Final(p11->C_EncryptFinal, 7), 8);
  Append(out, Final(p11->C_EncryptFinal, 8));
  EXPECT_EQ(out, encrypted);

  out.clear();
  ASSERT_EQ(Init(p11->C_DecryptInit, WithIv(CKM_DES3_CBC_PAD), key), CKR_OK);
  expect_too_small(Step(p11->C_Decrypt, encrypted, 15), 16);
  // Although all 16 bytes go in, only the first block comes out: the last one is held back, since
  // it may contain the padding.
  Append(out, Step(p11->C_DecryptUpdate, encrypted, 8));
  expect_too_small(Final(p11->C_DecryptFinal, 4), 8);
  // The final call asks for a whole block when the room is too small, but the 5 bytes that remain
  // after the padding fit into 5.
  Append(out, Final(p11->C_DecryptFinal, 5));
  EXPECT_EQ(out, plain);
}

TEST_F(Ciphers, BadInputLeavesTheOperationAsItWas) {
  const CK_OBJECT_HANDLE key = SecretKey(CKK_DES);
  ASSERT_EQ(Init(p11->C_EncryptInit, WithIv(CKM_DES_CBC), key), CKR_OK);
  EXPECT_EQ(Step(p11->C_Encrypt, Bytes(7)).rv, CKR_DATA_LEN_RANGE);
  // The 7 bytes refused in a single call are accepted as a piece and stay pending. The final call
  // cannot finish with them and fails, but one more byte completes the block, and then it
  // succeeds.
  EXPECT_EQ(Step(p11->C_EncryptUpdate, Bytes(7)).rv, CKR_OK);
  EXPECT_EQ(Final(p11->C_EncryptFinal).rv, CKR_DATA_LEN_RANGE);
  EXPECT_EQ(Step(p11->C_EncryptUpdate, Bytes(1)).bytes, ReferenceCbc(CKK_DES, iv, Bytes(8)));
  EXPECT_EQ(Final(p11->C_EncryptFinal).rv, CKR_OK);

  ASSERT_EQ(Init(p11->C_DecryptInit, WithIv(CKM_DES_CBC_PAD), key), CKR_OK);
  EXPECT_EQ(Step(p11->C_Decrypt, {}).rv, CKR_DATA_INVALID);
  EXPECT_EQ(Step(p11->C_DecryptUpdate, Bytes(7)).rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
  // Padding bytes must lie between 1 and the block size, so 0 and 9 are just outside on either
  // side.
  for (const uint8_t bad_padding : Bytes{0, 9}) {
    EXPECT_EQ(Step(p11->C_Decrypt, ReferenceCbc(CKK_DES, iv, Bytes(8, bad_padding))).rv,
              CKR_ENCRYPTED_DATA_LEN_RANGE);
  }
  // After all the refusals the same operation still decrypts. The last byte says 6, so 6 of the 8
  // bytes are padding and two remain.
  EXPECT_EQ(Step(p11->C_Decrypt, ReferenceCbc(CKK_DES, iv, Bytes(8, 6))).bytes, Bytes(2, 6));
}

TEST_F(Ciphers, HugeLengthsDoNotWrapRound) {
  const KeyPair pair = SessionKeyPair();
  Bytes buffer(256);
  const auto try_huge = [&](CK_C_Encrypt step) {
    CK_ULONG length = buffer.size();
    // The buffer has 256 bytes, so the claimed length has to be refused before any data is read.
    return step(session, buffer.data(), 0xFFFFFFFF, buffer.data(), &length);
  };
  ASSERT_EQ(Init(p11->C_EncryptInit, WithIv(CKM_DES_CBC_PAD), SecretKey(CKK_DES)), CKR_OK);
  EXPECT_EQ(try_huge(p11->C_Encrypt), CKR_DATA_LEN_RANGE);
  // The 3 pending bytes are there for the sum: 3 plus 0xFFFFFFFF would wrap to 2 in 32 bits and
  // look like a short piece.
  EXPECT_EQ(Step(p11->C_EncryptUpdate, Bytes(3)).rv, CKR_OK);
  EXPECT_EQ(try_huge(p11->C_EncryptUpdate), CKR_DATA_LEN_RANGE);
  ASSERT_EQ(Init(p11->C_EncryptInit, {CKM_RSA_PKCS}, pair.public_key), CKR_OK);
  EXPECT_EQ(try_huge(p11->C_Encrypt), CKR_DATA_LEN_RANGE);
  ASSERT_EQ(Init(p11->C_SignInit, {CKM_RSA_PKCS}, pair.private_key), CKR_OK);
  EXPECT_EQ(try_huge(p11->C_Sign), CKR_DATA_LEN_RANGE);
}

TEST_F(Ciphers, InitChecksMechanismParameterAndKey) {
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG parameter_length;
    CK_OBJECT_HANDLE key;
    CK_RV encrypt;
    CK_RV decrypt;
  };
  const CK_OBJECT_HANDLE des = SecretKey(CKK_DES);
  const CK_OBJECT_HANDLE rc2 = SecretKey(CKK_RC2);
  // A Triple DES key of 16 bytes and an empty RC4 key can be created. Their size is only judged
  // when an operation starts.
  const CK_OBJECT_HANDLE short_key = Create(SecretKeyTemplate(CKK_DES3, Bytes(16)));
  const CK_OBJECT_HANDLE empty_key = Create(SecretKeyTemplate(CKK_RC4, {}));
  constexpr CK_RV kParameter = CKR_MECHANISM_PARAM_INVALID;
  constexpr CK_RV kType = CKR_KEY_TYPE_INCONSISTENT;
  // The buffer is longer than the longest parameter in the table, 257 bytes, so each length refers
  // to real memory.
  Bytes parameter(300);
  // Encryption and decryption do not always refuse alike. An IV of 7 bytes is a bad parameter for
  // one and an invalid mechanism for the other, and RC2 in CBC mode with only 4 bytes passes for
  // encryption alone.
  for (const Case& row : std::vector<Case>{
           {CKM_SHA_1, 0, des, CKR_MECHANISM_INVALID, CKR_MECHANISM_INVALID},
           {CKM_DES_ECB, 0, 0x1234, CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID},
           {CKM_DES_ECB, 257, des, kParameter, CKR_OK},
           {CKM_DES_CBC, 7, des, kParameter, CKR_MECHANISM_INVALID},
           {CKM_DES3_CBC, 9, des, kParameter, kParameter},
           {CKM_RC2_ECB, 3, rc2, kParameter, kParameter},
           {CKM_RC2_CBC, 4, rc2, CKR_OK, kParameter},
           {CKM_VENDOR_SSF33_CBC, 8, des, CKR_MECHANISM_INVALID, CKR_MECHANISM_INVALID},
           {CKM_DES3_ECB, 0, des, kType, kType},
           {CKM_RSA_PKCS, 0, des, kType, kType},
           {CKM_RC4, 0, Create(DataTemplate("no key")), kType, kType},
           {CKM_RSA_PKCS, 0, SessionKeyPair().public_key, CKR_OK, CKR_GENERAL_ERROR},
           {CKM_DES3_ECB, 0, short_key, CKR_KEY_SIZE_RANGE, CKR_KEY_SIZE_RANGE},
           {CKM_RC4, 0, empty_key, CKR_KEY_SIZE_RANGE, CKR_KEY_SIZE_RANGE},
       }) {
    SCOPED_TRACE(testing::Message() << "mechanism " << row.mechanism << ", key " << row.key);
    const CK_MECHANISM mechanism = {row.mechanism, parameter.data(), row.parameter_length};
    // Each start gets a new session, so that no result depends on an operation left over from the
    // row before.
    OpenSession();
    EXPECT_EQ(Init(p11->C_EncryptInit, mechanism, row.key), row.encrypt);
    OpenSession();
    EXPECT_EQ(Init(p11->C_DecryptInit, mechanism, row.key), row.decrypt);
  }
}

TEST_F(Ciphers, ThisCardRefusesTheVendorCiphers) {
  Login();
  const CK_OBJECT_HANDLE key = SecretKey(CKK_VENDOR_SSF33);
  // Starting the operation succeeds, and the refusal comes only with the data. A caller cannot
  // learn from the init call whether the card supports the cipher.
  ASSERT_EQ(Init(p11->C_EncryptInit, {CKM_VENDOR_SSF33_ECB}, key), CKR_OK);
  EXPECT_EQ(Step(p11->C_Encrypt, Bytes(16)).rv, CKR_FUNCTION_NOT_SUPPORTED);
  ASSERT_EQ(Init(p11->C_DecryptInit, {CKM_VENDOR_SSF33_ECB}, key), CKR_OK);
  EXPECT_EQ(Step(p11->C_Decrypt, Bytes(16)).rv, CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(Ciphers, RsaAgreesWithLibcryptoOverSeveralBlocksInPlace) {
  Login();
  const RsaKey key = TestKey();
  const Bytes plain = Pattern(300);
  for (const KeyPair pair : {ImportKeyPair(key), SessionKeyPair(key)}) {
    ASSERT_EQ(Init(p11->C_EncryptInit, {CKM_RSA_PKCS}, pair.public_key), CKR_OK);
    // RSA has no encryption in pieces, but the refused update must leave the operation usable for
    // the single call that follows.
    EXPECT_EQ(Step(p11->C_EncryptUpdate, plain).rv, CKR_MECHANISM_INVALID);
    const Bytes encrypted = Step(p11->C_Encrypt, plain, 384).bytes;
    ASSERT_EQ(encrypted.size(), 384U);
    // PKCS #1 padding takes at least 11 of the 128 bytes, which leaves 117. So 300 bytes are split
    // into 117, 117 and 66, and give three blocks or 384 bytes.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ReferenceDecrypt(key, ByteView(encrypted).subspan(i * 128, 128)),
                ToBytes(ByteView(plain).subspan(i * 117, i < 2 ? 117 : 66)));
    }

    // Blocks may hold messages of any length up to the limit, even none. The results of 7, 0 and 2
    // bytes have to be joined without gaps.
    Bytes short_pieces;
    for (const char* piece : {"joined ", "", "up"}) {
      std::ranges::copy(ReferenceEncrypt(key, AsBytes(piece)), std::back_inserter(short_pieces));
    }
    ASSERT_EQ(Init(p11->C_DecryptInit, {CKM_RSA_PKCS}, pair.private_key), CKR_OK);
    EXPECT_EQ(Step(p11->C_Decrypt, short_pieces).bytes, ToBytes("joined up"));

    // The private key's handle serves for both directions here. The pattern starts with 1, so as a
    // number it is below the modulus, which raw RSA requires.
    ExpectBothWays({CKM_RSA_X_509}, pair.private_key, Pattern(128),
                   ReferenceRawPublic(key, Pattern(128)));
  }
}

TEST_F(Ciphers, RsaDecryptionChecksLengthsAndPadding) {
  const RsaKey key = TestKey();
  const CK_OBJECT_HANDLE handle = SessionKeyPair(key).private_key;
  const Bytes encrypted = ReferenceEncrypt(key, Pattern(117));
  ASSERT_EQ(Init(p11->C_DecryptInit, {CKM_RSA_PKCS}, handle), CKR_OK);
  EXPECT_EQ(LengthFor(p11->C_Decrypt, Bytes(64)), 125U);
  // With too little room the answer is the full block of 128, not the 117 bytes that the message
  // has. The repeated call then succeeds with 117.
  EXPECT_EQ(Step(p11->C_Decrypt, encrypted, 116).length, 128U);
  EXPECT_EQ(Step(p11->C_Decrypt, encrypted, 117).bytes, Pattern(117));

  // A block with too little filler holds more than the caller was asked to make room for.
  Bytes overlong(128, 0x55);
  // The block begins 00 02, has a single filler byte and then the 00 that ends the filler, so its
  // message is 128 less 4, or 124 bytes, more than the 117 that the room allows.
  std::ranges::copy(Bytes{0, 2, 0x55, 0}, overlong.begin());
  const auto decrypt = [&](CK_MECHANISM_TYPE mechanism, const Bytes& in, CK_ULONG room) {
    EXPECT_EQ(Init(p11->C_DecryptInit, {mechanism}, handle), CKR_OK);
    return Step(p11->C_Decrypt, in, room).rv;
  };
  EXPECT_EQ(decrypt(CKM_RSA_PKCS, ReferenceRawPublic(key, overlong), 117), CKR_GENERAL_ERROR);
  EXPECT_EQ(decrypt(CKM_RSA_PKCS, Bytes(129), kPlenty), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(decrypt(CKM_RSA_X_509, Bytes(127), kPlenty), CKR_ENCRYPTED_DATA_LEN_RANGE);
  // 128 bytes of 0xFF are a number too large for a modulus of that length, so the data is refused
  // as invalid although its length is right.
  EXPECT_EQ(decrypt(CKM_RSA_X_509, Bytes(128, 0xFF), kPlenty), CKR_ENCRYPTED_DATA_INVALID);

  // A modulus of 11 bytes is used up by the smallest padding, so there is no room for even one
  // byte of message.
  const KeyPair tiny = SessionKeyPair({.n = Bytes(11, 0xFF), .e = {3}});
  ASSERT_EQ(Init(p11->C_EncryptInit, {CKM_RSA_PKCS}, tiny.public_key), CKR_OK);
  EXPECT_EQ(Step(p11->C_Encrypt, Bytes(1)).rv, CKR_KEY_SIZE_RANGE);
}

}  // namespace
}  // namespace qx::test
