/*
 * Compares digests, signatures, verification and recovery of signed data with published values and
 * with results computed outside the module. Each operation is begun by an init in the fixture's
 * current session and finished by Step, Final or C_Verify. Asking for a length or offering too
 * small a buffer does not finish it, so one init often serves several calls before the real one.
 * The same checks run for keys on the token and in the session, and the last tests count or spoil
 * the simulated card's answers.
 */
#include "pkcs11/engine/engine_fixture.h"
#include "support/hex.h"

namespace qx::test {
namespace {

class Signatures : public EngineTest {
 protected:
  // One init for one verification, because C_Verify ends the operation whatever it finds. A
  // failing init is recorded as a test failure, and the call goes on.
  CK_RV Verify(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE handle, ByteView data,
               ByteView signature) {
    EXPECT_EQ(Init(p11->C_VerifyInit, {mechanism}, handle), CKR_OK);
    return p11->C_Verify(session, In(data), data.size(), In(signature), signature.size());
  }

  const RsaKey key = TestKey();
  const ByteView abc = AsBytes("abc");
};

TEST_F(Signatures, DigestsAgreeWithPublishedVectorsWholeAndInPieces) {
  for (const auto& [mechanism, hex] : {std::pair(CKM_MD2, "DA853B0D3F88D99B30283A69E6DED6BB"),
                                       {CKM_MD5, "900150983CD24FB0D6963F7D28E17F72"},
                                       {CKM_SHA_1, "A9993E364706816ABA3E25717850C26C9CD0D89D"}}) {
    const Bytes expected = FromHex(hex);
    ASSERT_EQ(DigestInit({mechanism}), CKR_OK);
    EXPECT_EQ(LengthFor(p11->C_Digest, abc), expected.size());
    // A buffer one byte short, 15 for MD5, is refused without ending the digest, so the next line
    // can still collect the result.
    EXPECT_EQ(Step(p11->C_Digest, abc, expected.size() - 1).rv, CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Step(p11->C_Digest, abc, expected.size()).bytes, expected);

    ASSERT_EQ(DigestInit({mechanism}), CKR_OK);
    // The empty piece must be accepted and must leave the digest as it is.
    for (const std::string_view piece : {"a", "", "bc"}) {
      EXPECT_EQ(p11->C_DigestUpdate(session, In(piece), piece.size()), CKR_OK);
    }
    EXPECT_EQ(Final(p11->C_DigestFinal).bytes, expected);
    EXPECT_EQ(Final(p11->C_DigestFinal).rv, CKR_OPERATION_NOT_INITIALIZED);
  }
  EXPECT_EQ(DigestInit({CKM_SHA1_RSA_PKCS}), CKR_MECHANISM_INVALID);
}

TEST_F(Signatures, TokenAndSessionKeysSignAsLibcryptoDoes) {
  Login();
  // Raw RSA works on a number of 128 bytes. The module is given only "abc", so its result has to
  // equal the one for 125 zero bytes followed by "abc".
  Bytes number(125);
  std::ranges::copy(abc, std::back_inserter(number));
  const std::vector<std::pair<CK_MECHANISM_TYPE, Bytes>> expected = {
      {CKM_RSA_PKCS, ReferenceSign(key, Hash::kNone, abc)},
      {CKM_RSA_X_509, ReferenceRawPrivate(key, number)},
      {CKM_MD2_RSA_PKCS, ReferenceSign(key, Hash::kMd2, abc)},
      {CKM_MD5_RSA_PKCS, ReferenceSign(key, Hash::kMd5, abc)},
      {CKM_SHA1_RSA_PKCS, ReferenceSign(key, Hash::kSha1, abc)}};

  for (const KeyPair pair : {ImportKeyPair(key), SessionKeyPair(key)}) {
    for (const auto& [mechanism, signature] : expected) {
      SCOPED_TRACE(testing::Message() << "mechanism " << mechanism << ", key " << pair.private_key);
      ASSERT_EQ(Init(p11->C_SignInit, {mechanism}, pair.private_key), CKR_OK);
      // With room for 127 bytes the call must name the 128 it needs and keep the operation for the
      // next line.
      EXPECT_EQ(Step(p11->C_Sign, abc, 127).length, 128U);
      EXPECT_EQ(Step(p11->C_Sign, abc, 128).bytes, signature);
      EXPECT_EQ(Verify(mechanism, pair.public_key, abc, signature), CKR_OK);
      // The private key's handle verifies as well. One changed letter is enough for a refusal.
      EXPECT_EQ(Verify(mechanism, pair.private_key, AsBytes("abd"), signature),
                CKR_SIGNATURE_INVALID);
    }
  }
}

TEST_F(Signatures, SignedDataAreRecovered) {
  const KeyPair pair = SessionKeyPair(key);
  for (const CK_MECHANISM_TYPE mechanism : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
    ASSERT_EQ(Init(p11->C_SignRecoverInit, {mechanism}, pair.private_key), CKR_OK);
    const Bytes signature = Step(p11->C_SignRecover, abc).bytes;
    EXPECT_EQ(signature, Sign(pair.private_key, abc, {mechanism}));

    ASSERT_EQ(Init(p11->C_VerifyRecoverInit, {mechanism}, pair.public_key), CKR_OK);
    // Three bytes for both mechanisms: PKCS #1 padding is taken off, and with raw RSA the leading
    // zeros are.
    EXPECT_EQ(LengthFor(p11->C_VerifyRecover, signature), 3U);
    EXPECT_EQ(Step(p11->C_VerifyRecover, signature, 2).rv, CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Step(p11->C_VerifyRecover, signature, 3).bytes, ToBytes(abc));
  }
  ASSERT_EQ(Init(p11->C_VerifyRecoverInit, {CKM_RSA_PKCS}, pair.public_key), CKR_OK);
  EXPECT_EQ(Step(p11->C_VerifyRecover, Pattern(128)).rv, CKR_SIGNATURE_INVALID);

  for (const CK_C_SignInit init : {p11->C_SignRecoverInit, p11->C_VerifyRecoverInit}) {
    EXPECT_EQ(Init(init, {CKM_SHA1_RSA_PKCS}, pair.private_key), CKR_MECHANISM_INVALID);
    // These mechanisms take no parameter, so any that is given is refused.
    EXPECT_EQ(Init(init, WithIv(CKM_RSA_PKCS), pair.private_key), CKR_MECHANISM_PARAM_INVALID);
  }
}

TEST_F(Signatures, EachFailureHasItsResultAndEndsTheOperation) {
  const KeyPair pair = SessionKeyPair(key);
  // PKCS #1 padding takes at least 11 bytes, so a modulus of 128 leaves room for 117. Lengths of
  // 125 and 126 are both too long, but each has its own result.
  EXPECT_EQ(TrySign(pair.private_key, Bytes(117), nullptr, {CKM_RSA_PKCS}), CKR_OK);
  EXPECT_EQ(TrySign(pair.private_key, Bytes(125), nullptr, {CKM_RSA_PKCS}), CKR_GENERAL_ERROR);
  EXPECT_EQ(TrySign(pair.private_key, Bytes(126), nullptr, {CKM_RSA_PKCS}), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(TrySign(pair.private_key, Bytes(129), nullptr, {CKM_RSA_X_509}), CKR_DATA_LEN_RANGE);
  // As a number, 128 bytes of 0xFF are larger than any modulus of that length, so RSA cannot take
  // them although the length is right.
  EXPECT_EQ(TrySign(pair.private_key, Bytes(128, 0xFF), nullptr, {CKM_RSA_X_509}),
            CKR_SIGNATURE_INVALID);
  EXPECT_EQ(TrySign(pair.public_key, abc), CKR_GENERAL_ERROR);
  EXPECT_EQ(TrySign(SecretKey(CKK_DES), abc), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(Init(p11->C_VerifyInit, {CKM_RSA_PKCS}, SecretKey(CKK_DES)), CKR_KEY_TYPE_INCONSISTENT);

  const Bytes signature = ReferenceSign(key, Hash::kNone, abc);
  EXPECT_EQ(Verify(CKM_RSA_PKCS, pair.public_key, abc, Bytes(127)), CKR_SIGNATURE_LEN_RANGE);
  // The signature is genuine but holds three bytes. Two bytes of data are therefore refused for
  // their length, not for their content.
  EXPECT_EQ(Verify(CKM_RSA_PKCS, pair.public_key, AsBytes("ab"), signature), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(Verify(CKM_RSA_PKCS, pair.public_key, abc, Pattern(128)), CKR_GENERAL_ERROR);
  // Zero raised to the public exponent is zero again, so this signature holds the number zero, and
  // five zero bytes are the same number.
  EXPECT_EQ(Verify(CKM_RSA_X_509, pair.public_key, Bytes(5), Bytes(128)), CKR_OK);
}

TEST_F(Signatures, TokenKeyCostsTwoCommandsAndVerifyingNone) {
  Login();
  const KeyPair pair = ImportKeyPair(key);
  token.ClearLog();
  const Bytes signature = Sign(pair.private_key, abc);
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, pair.public_key, abc, signature), CKR_OK);
  // GET RESPONSE only fetches an answer that is already there, so it is not counted. The two
  // commands left cover both calls above, which means that the verification was done without the
  // card.
  EXPECT_EQ(token.Count() - token.Count(sim::Ins::kGetResponse), 2U);

  token.Inject({.times = sim::kAlways}, sim::Refuse(0x6F00));
  EXPECT_EQ(TrySign(pair.private_key, abc), CKR_GENERAL_ERROR);
}

TEST_F(Signatures, AResultThatTheCardGotWrongIsNotHandedOut) {
  Login();
  const KeyPair pair = ImportKeyPair(key);
  // One bit of the card's signature is flipped. The module has to check the result before it
  // returns it, as the caller would otherwise get a signature that nobody can verify.
  token.Inject({.ins = sim::Ins::kPerformSecurityOperation},
               sim::AlterAnswer([](Bytes& answer) { answer.at(64) ^= 1; }));
  EXPECT_EQ(TrySign(pair.private_key, abc), CKR_GENERAL_ERROR);
  // The faults are not cleared here, so the spoiled answer has to be used up by the first attempt.
  EXPECT_TRUE(SignsAs(pair.private_key, key));
}

}  // namespace
}  // namespace qx::test
