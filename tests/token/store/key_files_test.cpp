// A key file holds the only copy of a private key. None may be written while a record names it.
#include "support/hex.h"
#include "support/peer.h"
#include "support/reference_crypto.h"
#include "token/store/store_test.h"

namespace qx::test {
namespace {

using testing::ElementsAre;

// Every test starts logged in through StoreTest. The helpers look from two sides: FileOf asks the
// DLL which file a key claims, while ExpectFirstFileHolds reads the chip itself, so a key
// overwritten behind an intact record is still noticed.
class KeyFiles : public StoreTest {
 protected:
  // The attribute is a single byte counted from 0. An empty value makes at(0) throw instead of
  // passing for file 0, which is a valid answer.
  [[nodiscard]] int FileOf(CK_OBJECT_HANDLE key) const {
    return Get(key, CKA_VENDOR_KEY_FILE_INDEX).at(0);
  }

  // Key files are numbered from 1 on the chip.
  void ExpectFirstFileHolds(const RsaKey& key) const {
    // Index 0 in a record is therefore entry 1 here.
    const sim::ChipMemory chip = token.Snapshot();
    EXPECT_EQ(chip.public_keys.at(1).number, key.n);
    EXPECT_EQ(chip.public_keys.at(1).public_exponent, key.e);
    EXPECT_EQ(chip.private_keys.at(1).number, key.d);
  }
};

TEST_F(KeyFiles, HalvesOfAPairShareAFileThatIsFreeAgainWhenBothAreGone) {
  const CK_OBJECT_HANDLE private_key = Create(PrivateKeyTemplate(TestKey(0)));
  const KeyPair other = ImportKeyPair(TestKey(1));
  const CK_OBJECT_HANDLE public_key = Create(PublicKeyTemplate(TestKey(0)));
  // The public half came last, after file 1 was taken, yet its numbers match the private key in
  // file 0, so it joins that file.
  EXPECT_THAT((std::vector{FileOf(private_key), FileOf(public_key), FileOf(other.private_key)}),
              ElementsAre(0, 0, 1));

  ASSERT_EQ(Destroy(private_key), CKR_OK);
  // The public record still names file 0 and the other pair holds 1, so the next key must go to 2.
  EXPECT_EQ(FileOf(Create(PrivateKeyTemplate(TestKey(2)))), 2);
  ASSERT_EQ(Destroy(public_key), CKR_OK);
  // Now no record names file 0, and it is chosen again ahead of file 3.
  const CK_OBJECT_HANDLE alone = Create(PrivateKeyTemplate(TestKey(3)));
  EXPECT_EQ(FileOf(alone), 0);

  // Imported without its public half, it must not load with the modulus of the file's last key.
  ReplugAndLogIn();
  EXPECT_EQ(Get(alone, CKA_MODULUS), TestKey(3).n);
  EXPECT_TRUE(SignsAs(alone, TestKey(3)));
}

TEST_F(KeyFiles, GenerationOnTheCardIsAnnounced) {
  // The peer has to exist before the key is generated, or it could miss the events checked below.
  Peer peer;
  const KeyPair pair = GenerateKeyPair();
  EXPECT_TRUE(SignsAs(pair.private_key, PublicNumbers(pair.public_key)));
  EXPECT_EQ(Get(pair.private_key, CKA_LOCAL), Bytes{CK_TRUE});
  // The chip makes the key before any record is written, so both key generation events come ahead
  // of the first creation, which is that of the public key.
  EXPECT_THAT(peer.EventsUntil(SLOT_EVENT_CREATE_BEGIN),
              ElementsAre(Event{SLOT_EVENT_KEYGEN_BEGIN}, Event{SLOT_EVENT_KEYGEN_SUCCEEDED},
                          Event{SLOT_EVENT_CREATE_BEGIN, CKO_PUBLIC_KEY}));
}

TEST_F(KeyFiles, ATokenPublicKeyOfAPairMadeOnTheHostCanBeLoadedAgain) {
  KeyPair pair;
  ASSERT_EQ(TryGenerateKeyPair({{CKA_MODULUS_BITS, 512}, {CKA_PUBLIC_EXPONENT, ""}},
                               {{CKA_TOKEN, false}}, &pair),
            CKR_OK);
  // No generate command reached the chip, which shows that the pair was made on the host.
  EXPECT_EQ(token.Count(sim::Ins::kGenerateKeyPair), 0U);
  // Signed before the token is unplugged, because the private half is a session object and does
  // not outlive its session.
  const Bytes signature = Sign(pair.private_key, AsBytes("text"));

  ReplugAndLogIn();
  // The public numbers are read after the replug, so they come from the token and not from what
  // this process remembered.
  EXPECT_TRUE(
      ReferenceVerify(PublicNumbers(pair.public_key), Hash::kSha1, AsBytes("text"), signature));
  EXPECT_EQ(Containers().size(), 1U);
}

TEST_F(KeyFiles, NoneIsChosenWhileThePrivateRecordsCannotBeRead) {
  Create(PrivateKeyTemplate(TestKey(0)));
  Replug();
  token.ClearLog();
  // Even a public key needs a file, and a private record that cannot be read before login may name
  // any of them. The refusal comes without a single command to the chip.
  EXPECT_EQ(TryCreate(PublicKeyTemplate(TestKey(1))), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(token.Count(), 0U);

  // Set before the login, so that the private records are never read successfully while the fault
  // lasts.
  token.Inject({.ins = sim::Ins::kReadBinary, .file = sim::kPrivateEf, .times = sim::kAlways},
               sim::Refuse(sim::sw::kMemoryFailure));
  Login();
  EXPECT_EQ(TryGenerateKeyPair(), CKR_DEVICE_ERROR);
  EXPECT_EQ(TryCreate(PrivateKeyTemplate(TestKey(1))), CKR_DEVICE_ERROR);

  token.ClearFaults();
  // No replug is needed to recover: the records are read again, file 0 is seen to be taken, and
  // the new key gets 1.
  EXPECT_EQ(FileOf(Create(PublicKeyTemplate(TestKey(1)))), 1);
  ExpectFirstFileHolds(TestKey(0));
}

TEST_F(KeyFiles, AKeyThatDoesNotLoadKeepsItsFileAndItsHandle) {
  const CK_OBJECT_HANDLE key = Create(PrivateKeyTemplate(TestKey(0)));
  // The record stays readable; only the key's numbers cannot be fetched from its file.
  token.Inject({.ins = sim::Ins::kReadPublicKey, .times = sim::kAlways},
               sim::Refuse(sim::sw::kMemoryFailure));
  ReplugAndLogIn();
  EXPECT_EQ(TryGet(key, CKA_CLASS), CKR_OBJECT_HANDLE_INVALID);
  // The handle of the key that failed to load is still reserved, so the new one gets the next.
  EXPECT_EQ(Create(PrivateKeyTemplate(TestKey(1))), key + 1);

  token.ClearFaults();
  // The key comes back under its old handle without another replug.
  EXPECT_TRUE(SignsAs(key, TestKey(0)));

  // Each damage hides the key file's number, so that no file is known to be free: a length before
  // it, the length of the class, its own type.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"70010000 01000000", "70010000 FFFF0000"},
      {"0180 00000000 04000000", "0180 00000000 FFFF0000"},
      {"544C4880", "77774880"},
  };
  // The snapshot holds both keys undamaged. Each case starts from it, so damage does not add up.
  const sim::ChipMemory sound = token.Snapshot();
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(to);
    ReplugAndLogIn(sound);
    Damage(sim::kPrivateEf, FromHex(from), FromHex(to));
    // The damaged record may name any file, so no new key can be placed, though the other key goes
    // on working.
    EXPECT_EQ(TryCreate(PrivateKeyTemplate(TestKey(2))), CKR_DEVICE_ERROR);
    EXPECT_TRUE(SignsAs(key + 1, TestKey(1)));
    ExpectFirstFileHolds(TestKey(0));
  }
}

TEST_F(KeyFiles, ACallerCannotSteerAWriteOntoAnotherKey) {
  const KeyPair victim = ImportKeyPair(TestKey(0));

  const Attrs claims_first_file = {{CKA_VENDOR_KEY_FILE_INDEX, Bytes{0}}};
  // The index in the template is ignored: the victim holds file 0, so the new key gets 1.
  EXPECT_EQ(FileOf(Create(PrivateKeyTemplate(TestKey(1)) + claims_first_file)), 1);

  const Attrs other_exponent = {{CKA_PUBLIC_EXPONENT, Bytes{3}}};
  // An equal modulus is not enough to share a file. With another exponent, writing this key into
  // file 0 would change the victim's public key.
  EXPECT_EQ(FileOf(Create(PublicKeyTemplate(TestKey(0)) + other_exponent)), 2);

  // If the modulus could be changed, the victim's record would match TestKey(2), and the private
  // key imported next would be written over file 0.
  ASSERT_EQ(Set(victim.public_key, {{CKA_MODULUS, TestKey(2).n}}), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(FileOf(Create(PrivateKeyTemplate(TestKey(2)))), 3);
  ExpectFirstFileHolds(TestKey(0));
}

TEST_F(KeyFiles, APrivateKeyRememberedFromBeforeTheLogoutDoesNotLendItsFile) {
  // This process now knows TestKey(1) as the owner of file 0. The peer then destroys that key and
  // puts TestKey(0) in its place.
  const CK_OBJECT_HANDLE replaced = Create(PrivateKeyTemplate(TestKey(1)));
  Logout();
  Peer peer;
  peer.Run(
      [](Pkcs11Client& other, CK_OBJECT_HANDLE key) {
        other.OpenSession();
        other.Login();
        EXPECT_EQ(other.Destroy(key), CKR_OK);
        other.Create(PrivateKeyTemplate(TestKey(0)));
      },
      replaced);

  // Trusting the remembered key would pair this public half with file 0 and overwrite the peer's
  // key. After a logout the private records are unknown again, so the creation is refused.
  EXPECT_EQ(TryCreate(PublicKeyTemplate(TestKey(1))), CKR_USER_NOT_LOGGED_IN);
  ExpectFirstFileHolds(TestKey(0));
}

}  // namespace
}  // namespace qx::test
