// What happens to an operation between its calls.
#include <map>

#include "pkcs11/engine/engine_fixture.h"
#include "support/peer.h"

namespace qx::test {
namespace {

// The tests start operations, change something around them (the key, the login, the token, another
// process), and look at the next step. `session` is the fixture's current session, and the helpers
// here move it.
class Operations : public EngineTest {
 protected:
  // A step together with the session it belongs to. The functions for encrypting, signing,
  // recovering and digesting take the same parameters, so one pointer type holds them all.
  struct Running {
    CK_SESSION_HANDLE session;
    CK_C_Encrypt step;
  };

  // One of each kind that has a key, each in a session of its own.
  std::vector<Running> StartAll(CK_OBJECT_HANDLE rc4, CK_OBJECT_HANDLE rsa) {
    std::vector<Running> all;
    const auto start = [&](CK_C_EncryptInit init, CK_C_Encrypt step, CK_OBJECT_HANDLE key) {
      // The new session has to be current before the next line, since Init works on `session`.
      all.push_back({OpenSession(), step});
      // The mechanism follows from the key's handle alone, so the two handles must differ. Raw RSA
      // is used because, like RC4, it has a use for any input of 128 bytes that is smaller than
      // the modulus.
      EXPECT_EQ(Init(init, {key == rsa ? CKM_RSA_X_509 : CKM_RC4}, key), CKR_OK);
    };
    start(p11->C_EncryptInit, p11->C_EncryptUpdate, rc4);
    start(p11->C_DecryptInit, p11->C_DecryptUpdate, rc4);
    start(p11->C_EncryptInit, p11->C_Encrypt, rsa);
    start(p11->C_DecryptInit, p11->C_Decrypt, rsa);
    start(p11->C_SignInit, p11->C_Sign, rsa);
    start(p11->C_VerifyRecoverInit, p11->C_VerifyRecover, rsa);
    return all;
  }

  // Two steps for each operation: the first must give the reason, the second must show that the
  // operation is gone and not merely refused once. Afterwards `session` is the last one of the
  // list.
  void ExpectAllEndWith(const std::vector<Running>& all, CK_RV rv) {
    for (const Running& running : all) {
      session = running.session;
      EXPECT_EQ(Step(running.step, Pattern(128)).rv, rv);
      EXPECT_EQ(Step(running.step, Pattern(128)).rv, CKR_OPERATION_NOT_INITIALIZED);
    }
  }
};

// The inits have succeeded before the keys go, so the refusal can only come from a step that looks
// at its key again.
TEST_F(Operations, EndWhenTheirKeyIsDestroyed) {
  const CK_OBJECT_HANDLE rc4 = SecretKey(CKK_RC4);
  const CK_OBJECT_HANDLE rsa = SessionKeyPair().private_key;
  const std::vector<Running> all = StartAll(rc4, rsa);
  ASSERT_EQ(Destroy(rc4), CKR_OK);
  ASSERT_EQ(Destroy(rsa), CKR_OK);
  ExpectAllEndWith(all, CKR_KEY_HANDLE_INVALID);
}

TEST_F(Operations, EndWhenTheOwnerOfAPrivateKeyLogsOut) {
  Login();
  const CK_OBJECT_HANDLE rsa = ImportKeyPair().private_key;
  // The RC4 key is made private too. Otherwise the logout would take away only the RSA key, and
  // the two RC4 operations would go on.
  const std::vector<Running> all = StartAll(SecretKey(CKK_RC4, {{CKA_PRIVATE, true}}), rsa);
  Logout();
  // The log is emptied after the logout, so the count below covers the steps alone. Zero means
  // that the module refuses from what it knows, without asking the card.
  token.ClearLog();
  ExpectAllEndWith(all, CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(token.Count(), 0U);

  EXPECT_EQ(TrySign(rsa, secret), CKR_USER_NOT_LOGGED_IN);
  // The key's handle still works after the logout. Signing with it is refused for the missing
  // login, while recovering needs only the public numbers and goes through, also with the private
  // key's handle.
  ASSERT_EQ(Init(p11->C_VerifyRecoverInit, {CKM_RSA_X_509}, rsa), CKR_OK);
  EXPECT_EQ(Step(p11->C_VerifyRecover, Pattern(128)).rv, CKR_OK) << "verifying needs no login";
}

TEST_F(Operations, DoNotOutliveTheToken) {
  Login();
  const std::vector<Running> all = StartAll(SecretKey(CKK_RC4), ImportKeyPair().private_key);
  PullOut(token);
  PlugIn(token);
  // A new session and a new login bring back the state in which the operations were started. What
  // then refuses them is their age, not a missing login. The exact error is left open.
  OpenSession();
  Login();
  for (const Running& running : all) {
    session = running.session;
    EXPECT_NE(Step(running.step, Pattern(128)).rv, CKR_OK);
  }
}

TEST_F(Operations, FollowWhatAnotherProcessDoesToTheirKey) {
  Login();
  Peer peer;
  // The function runs in the other process, so it captures nothing: the key pair comes back as its
  // result, and later calls get it as an argument.
  const KeyPair pair = peer.Run([](Pkcs11Client& other) {
    other.OpenSession();
    other.Login();
    return other.ImportKeyPair(TestKey(0));
  });

  // The init finds a key that is new to this process, and a new label does not make it another.
  ASSERT_EQ(Init(p11->C_SignInit, {CKM_RSA_PKCS}, pair.private_key), CKR_OK);
  peer.Run(
      [](Pkcs11Client& other, CK_OBJECT_HANDLE key) {
        EXPECT_EQ(other.Set(key, {{CKA_LABEL, "renamed"}}), CKR_OK);
      },
      pair.private_key);
  // The operation was started before the renaming and must still sign with the same key.
  EXPECT_EQ(Step(p11->C_Sign, secret).bytes, ReferenceSign(TestKey(0), Hash::kNone, secret));

  ASSERT_EQ(Init(p11->C_SignInit, {CKM_RSA_PKCS}, pair.private_key), CKR_OK);
  // The second operation is open while the other process removes both objects and imports a
  // different key in their place.
  const KeyPair successor = peer.Run(
      [](Pkcs11Client& other, KeyPair old) {
        EXPECT_EQ(other.Destroy(old.private_key), CKR_OK);
        EXPECT_EQ(other.Destroy(old.public_key), CKR_OK);
        return other.ImportKeyPair(TestKey(1));
      },
      pair);
  // The rest of the test has a meaning only if the new key got the old handle. A module that
  // compared handles alone would now sign with TestKey(1); it has to notice that the object behind
  // the number is another one.
  ASSERT_EQ(successor.private_key, pair.private_key);
  EXPECT_EQ(Step(p11->C_Sign, secret).rv, CKR_KEY_HANDLE_INVALID);
}

TEST_F(Operations, DoNotUseATokenKeyWhoseRecordCannotBeConfirmed) {
  Login();
  const KeyPair pair = ImportKeyPair();
  ASSERT_EQ(Init(p11->C_SignInit, {CKM_RSA_PKCS}, pair.private_key), CKR_OK);
  // After a write that failed, only the card knows what its records are.
  token.Inject({.ins = sim::Ins::kUpdateBinary}, sim::Refuse(sim::sw::kMemoryFailure));
  // Reading is refused for as long as the faults stand, so the module cannot find out what the
  // failed write has left on the card.
  token.Inject({.ins = sim::Ins::kReadBinary, .times = sim::kAlways},
               sim::Refuse(sim::sw::kMemoryFailure));
  // Creating an object is what runs into the refused write. The signature itself has not been
  // touched by any fault so far.
  ASSERT_NE(TryCreate(DataTemplate("note")), CKR_OK);
  EXPECT_EQ(Step(p11->C_Sign, secret).rv, CKR_DEVICE_ERROR);

  // The doubt lasts only as long as the card cannot be read. Once it answers again, the same
  // handle signs with the same key.
  token.ClearFaults();
  EXPECT_TRUE(SignsAs(pair.private_key, TestKey()));
}

TEST_F(Operations, StartOnlyBesideTheirPartners) {
  const CK_OBJECT_HANDLE rc4 = SecretKey(CKK_RC4);
  const CK_OBJECT_HANDLE rsa = SessionKeyPair().private_key;
  // The functions use `session` at the time they are called, so each pair below runs in the
  // session that was opened last.
  const std::map<std::string, std::function<CK_RV()>> inits = {
      {"find", [&] { return p11->C_FindObjectsInit(session, nullptr, 0); }},
      {"digest", [&] { return DigestInit({CKM_MD5}); }},
      {"encrypt", [&] { return Init(p11->C_EncryptInit, {CKM_RC4}, rc4); }},
      {"decrypt", [&] { return Init(p11->C_DecryptInit, {CKM_RC4}, rc4); }},
      {"sign", [&] { return Init(p11->C_SignInit, {CKM_RSA_PKCS}, rsa); }},
      {"verify", [&] { return Init(p11->C_VerifyInit, {CKM_RSA_PKCS}, rsa); }}};

  std::map<std::string, std::string> may_follow;
  for (const auto& [first, start_first] : inits) {
    for (const auto& [second, start_second] : inits) {
      // Six inits make 36 ordered pairs, and each pair gets a fresh session, so that nothing from
      // an earlier pair is still active.
      OpenSession();
      ASSERT_EQ(start_first(), CKR_OK);
      const CK_RV rv = start_second();
      EXPECT_THAT(rv, testing::AnyOf(CKR_OK, CKR_OPERATION_ACTIVE));
      // The map is walked in alphabetical order, so the names are appended in that order too, each
      // with a blank behind it. After "find", for example, "encrypt" and then "find" succeed,
      // which gives "encrypt find ".
      if (rv == CKR_OK) may_follow[first] += second + ' ';
    }
  }
  // The order of a pair matters: an encryption may follow a search or a decryption, but neither
  // may follow an encryption. Only a search and an encryption may be started again over one of
  // their own kind; a second digest, decryption, signature or verification is refused.
  EXPECT_EQ(may_follow, (std::map<std::string, std::string>{{"find", "encrypt find "},
                                                            {"digest", "decrypt encrypt "},
                                                            {"encrypt", "digest encrypt sign "},
                                                            {"decrypt", "digest encrypt verify "},
                                                            {"sign", "encrypt "},
                                                            {"verify", "decrypt encrypt "}}));

  // An encryption that has nothing left to give is in nobody's way.
  OpenSession();
  CK_ULONG length = 1;
  ASSERT_EQ(inits.at("encrypt")(), CKR_OK);
  // With a null buffer this only asks for the length. It is enough to let a decryption start,
  // which the table above shows to be refused after a plain encryption init. The encryption itself
  // is still there, as its real end two lines on shows.
  ASSERT_EQ(p11->C_EncryptFinal(session, nullptr, &length), CKR_OK);
  EXPECT_EQ(inits.at("decrypt")(), CKR_OK);
  EXPECT_EQ(Final(p11->C_EncryptFinal).rv, CKR_OK);
}

TEST_F(Operations, AnRsaKeyWithoutItsPublicNumbersIsRefusedAtTheInit) {
  const Attrs in_session =
      PrivateKeyTemplate(TestKey()) + Attrs{{CKA_TOKEN, false}, {CKA_PRIVATE, false}};
  const Attrs named = in_session + Attrs{{CKA_VENDOR_CONTAINER_NAME, "keys"}};
  // One key lacks the modulus, the other the public exponent, each given as an empty value. Both
  // can be created, and the missing number is noticed only when an operation is to begin, for
  // private uses such as signing as well as for public ones.
  for (const CK_OBJECT_HANDLE key : {Create(named + Attrs{{CKA_MODULUS, Bytes{}}}),
                                     Create(in_session + Attrs{{CKA_PUBLIC_EXPONENT, Bytes{}}})}) {
    for (const CK_C_SignInit init :
         {p11->C_EncryptInit, p11->C_DecryptInit, p11->C_SignInit, p11->C_SignRecoverInit,
          p11->C_VerifyInit, p11->C_VerifyRecoverInit}) {
      OpenSession();
      EXPECT_EQ(Init(init, {CKM_RSA_PKCS}, key), CKR_GENERAL_ERROR);
    }
  }
}

TEST_F(Operations, RefuseNullPointers) {
  const CK_OBJECT_HANDLE rsa = SessionKeyPair().private_key;
  std::vector<Running> all = StartAll(SecretKey(CKK_RC4), rsa);
  // The digest has no key, so StartAll leaves it out. Its session stays the current one, and its
  // init follows only after the refused ones below.
  all.push_back({OpenSession(), p11->C_Digest});
  for (const CK_C_SignInit init : {p11->C_EncryptInit, p11->C_DecryptInit, p11->C_SignInit,
                                   p11->C_SignRecoverInit, p11->C_VerifyInit}) {
    EXPECT_EQ(init(session, nullptr, rsa), CKR_ARGUMENTS_BAD);
  }
  EXPECT_EQ(p11->C_DigestInit(session, nullptr), CKR_ARGUMENTS_BAD);
  // A sign operation would have kept a digest from starting, so this success also shows that the
  // refused inits left nothing active in the session.
  ASSERT_EQ(DigestInit({CKM_MD5}), CKR_OK);
  EXPECT_EQ(p11->C_DigestUpdate(session, nullptr, 1), CKR_ARGUMENTS_BAD);

  Bytes buffer = Pattern(128);
  for (const auto& [handle, step] : all) {
    CK_ULONG length = buffer.size();
    EXPECT_EQ(step(handle, buffer.data(), 128, buffer.data(), nullptr), CKR_ARGUMENTS_BAD);
    // Decryption runs raw RSA here, which has a result of its own for missing data. That it gives
    // this result also shows that the missing length in the line before did not end it.
    EXPECT_EQ(step(handle, nullptr, 128, buffer.data(), &length),
              step == p11->C_Decrypt ? CKR_ENCRYPTED_DATA_INVALID : CKR_ARGUMENTS_BAD);
  }
  OpenSession();
  ASSERT_EQ(Init(p11->C_VerifyInit, {CKM_RSA_PKCS}, rsa), CKR_OK);
  // Unlike the steps above, a verification ends with its refusal: the same call with a signature
  // then finds no operation.
  EXPECT_EQ(p11->C_Verify(session, buffer.data(), 3, nullptr, 128), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_Verify(session, buffer.data(), 3, buffer.data(), 128),
            CKR_OPERATION_NOT_INITIALIZED);
}

// Two of the RSA ciphers have a refusal of their own for missing data, which ends them. The other
// two wait for the data, as they do for a missing length.
TEST_F(Operations, MissingDataEndsOnlyTheRsaCiphersWithARefusalOfTheirOwn) {
  const CK_OBJECT_HANDLE rsa = SessionKeyPair().private_key;
  const struct {
    CK_C_EncryptInit init;
    CK_C_Encrypt step;
    CK_MECHANISM_TYPE mechanism;
    CK_RV refusal;
    // The result of asking for the length after the refusal. It is CKR_OK as long as the operation
    // is still there.
    CK_RV then;
  } cases[] = {
      {p11->C_EncryptInit, p11->C_Encrypt, CKM_RSA_X_509, CKR_ARGUMENTS_BAD, CKR_OK},
      {p11->C_DecryptInit, p11->C_Decrypt, CKM_RSA_PKCS, CKR_ARGUMENTS_BAD, CKR_OK},
      {p11->C_EncryptInit, p11->C_Encrypt, CKM_RSA_PKCS, CKR_GENERAL_ERROR,
       CKR_OPERATION_NOT_INITIALIZED},
      {p11->C_DecryptInit, p11->C_Decrypt, CKM_RSA_X_509, CKR_ENCRYPTED_DATA_INVALID,
       CKR_OPERATION_NOT_INITIALIZED},
  };
  // In both directions one cipher survives and one ends: when encrypting it is PKCS #1 that ends,
  // when decrypting it is raw RSA.
  for (const auto& [init, step, mechanism, refusal, then] : cases) {
    SCOPED_TRACE(testing::Message()
                 << (init == p11->C_EncryptInit ? "encrypt " : "decrypt ") << mechanism);
    OpenSession();
    ASSERT_EQ(Init(init, {mechanism}, rsa), CKR_OK);
    Bytes out(kPlenty);
    CK_ULONG length = out.size();
    EXPECT_EQ(step(session, nullptr, 128, out.data(), &length), refusal);
    // A null output with a length of zero asks only for the size, so this call tells whether the
    // operation is alive without completing it.
    length = 0;
    EXPECT_EQ(step(session, Pattern(128).data(), 128, nullptr, &length), then);
  }
}

}  // namespace
}  // namespace qx::test
