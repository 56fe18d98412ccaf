/*
 * Creates, changes and destroys objects through the PKCS#11 interface and checks that every view
 * of the token agrees: this process, a second process, and this process again after the token was
 * unplugged. Inventory turns the visible objects into lines of text, and most checks compare two
 * such lists, so anything lost, left over or renumbered shows up as a difference. Other checks
 * read or damage the chip's files directly. StoredObjects and FailedChanges are the same fixture
 * under two names: the first is about what gets stored, the second about changes that are refused
 * or must be undone.
 */
#include <map>

#include "support/hex.h"
#include "support/peer.h"
#include "support/reference_crypto.h"
#include "token/store/store_test.h"

namespace qx::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using StoredObjects = StoreTest;
using FailedChanges = StoreTest;

// These are added to a template with + to change where or how its object is stored.
const Attrs kPrivate = {{CKA_PRIVATE, true}};
const Attrs kOnToken = {{CKA_TOKEN, true}};

// Every attribute of the object that can be read, as lines that can be compared.
std::vector<std::string> Describe(Pkcs11Client& client, CK_OBJECT_HANDLE object) {
  // The two vendor attributes lie outside the range that the loop covers, so they are named here.
  // Standard types above CKA_MODIFIABLE are not compared.
  std::vector<CK_ATTRIBUTE_TYPE> types = {CKA_VENDOR_CONTAINER_NAME, CKA_VENDOR_KEY_FILE_INDEX};
  for (CK_ATTRIBUTE_TYPE type = 0; type <= CKA_MODIFIABLE; ++type) types.push_back(type);

  std::vector<std::string> lines;
  for (const CK_ATTRIBUTE_TYPE type : types) {
    Bytes value;
    // A type that cannot be read is left out, so an attribute that only one process can read still
    // makes the lists differ.
    if (client.TryGet(object, type, &value) != CKR_OK) continue;
    // The handle is part of each line, so equal contents under another handle do not compare
    // equal.
    lines.push_back(std::to_string(object) + ' ' + std::to_string(type) + ' ' + BytesToHex(value));
  }
  return lines;
}

// The same of every object.
std::vector<std::string> Inventory(Pkcs11Client& client) {
  std::vector<std::string> lines;
  // The lines keep the order in which Find returns the objects, so a different order counts as a
  // difference too.
  for (const CK_OBJECT_HANDLE object : client.Find()) {
    const std::vector<std::string> described = Describe(client, object);
    lines.insert(lines.end(), described.begin(), described.end());
  }
  return lines;
}

// A login in one process does not count for another, so the peer needs its own to see private
// objects.
void OpenAndLogIn(Peer& peer) {
  peer.Run([](Pkcs11Client& other) {
    other.OpenSession();
    other.Login();
  });
}

TEST_F(StoredObjects, EveryClassIsTheSameInAnotherProcessAndAfterUnplugging) {
  Peer peer;
  OpenAndLogIn(peer);
  Create(DataTemplate("public"));
  Create(DataTemplate("private") + kPrivate);
  ImportKeyPair(TestKey(0));
  Create(CertificateTemplate(MakeCertificate(TestKey(0))));
  // Gives the simulated chip the numbers for its next generated key, so the result is known
  // beforehand.
  token.QueueKey(TestKey(1).n, TestKey(1).d);
  GenerateKeyPair();
  for (const CK_KEY_TYPE type :
       {CKK_DES, CKK_DES3, CKK_RC2, CKK_RC4, CKK_VENDOR_SSF33, CKK_VENDOR_SCB2}) {
    // Each type is given the same 32 bytes, even DES with its 8-byte keys. What matters here is
    // only that all views agree on the result.
    Create(SecretKeyTemplate(type, Bytes(32, 0x5A)) + kOnToken + kPrivate);
  }
  // Two data objects, two key pairs, one certificate and six secret keys make 13. The certificate
  // shares the container of the imported pair, and the generated pair has its own.
  ASSERT_EQ(Find().size(), 15U);  // Two of them are containers.
  const std::vector<std::string> created = Inventory(*this);

  // The peer logged in while the token was still empty, so it has to pick up every object by
  // itself.
  EXPECT_EQ(peer.Run([](Pkcs11Client& other) { return Inventory(other); }), created);
  ReplugAndLogIn();
  EXPECT_EQ(Inventory(*this), created);
}

// Some values are not stored. The process that made the object must not go on seeing them when no
// other process ever will.
TEST_F(StoredObjects, ANewObjectIsTheSameToItsMakerAsToAnotherProcess) {
  Peer peer;
  OpenAndLogIn(peer);
  // Gives the last case an existing container to join, since its certificate belongs to the same
  // key.
  Create(PrivateKeyTemplate(TestKey(2)) + InContainer("box"));
  // The explicit length 8 keeps the zero byte and the four letters behind it, which a plain C
  // string would drop.
  const std::pair<const char*, Attrs> cases[] = {
      {"untrusted certificate",
       CertificateTemplate(MakeCertificate(TestKey(0))) + Attrs{{CKA_TRUSTED, false}}},
      {"untrusted public key", PublicKeyTemplate(TestKey(1)) + Attrs{{CKA_TRUSTED, false}}},
      {"more after the end of the container name",
       CertificateTemplate(MakeCertificate(TestKey(2))) +
           Attrs{{CKA_VENDOR_CONTAINER_NAME, std::string_view("box\0more", 8)}}},
  };
  const auto describe = [](Pkcs11Client& client, CK_OBJECT_HANDLE object) {
    return Describe(client, object);
  };
  for (const auto& [what, attrs] : cases) {
    const CK_OBJECT_HANDLE object = Create(attrs);
    // The handle made here is used unchanged in the peer, because both processes number token
    // objects alike.
    EXPECT_EQ(peer.Run(describe, object), Describe(*this, object)) << what;
  }
}

TEST_F(StoredObjects, ARecordReachesTheCardInItsDocumentedForm) {
  Create(DataTemplate("one"));
  const CK_OBJECT_HANDLE second = Create(DataTemplate("two"));
  // The empty value matters: the expected record below has no entry for it.
  ASSERT_EQ(Create(DataTemplate("ab", "")), second + 1);

  const Bytes directory = token.FileBytes(sim::kHeaderEf);
  // The entries begin at byte 114 and take 4 bytes each, so the third one is at 122: a 16-bit
  // offset, then a 16-bit length.
  ByteReader third_entry(ByteView(directory).subspan(114 + 2 * 4));
  // Read in a statement of its own, because the reader moves on with each call and the length has
  // to be read second.
  const size_t offset = third_entry.U16Le();
  const Bytes area = token.FileBytes(sim::kPublicEf);
  // A record is its 16-bit handle, here 3, followed by attributes as type, 32-bit length and
  // value, all little-endian. The label, for example, is 03000000, then 02000000 for two bytes,
  // then 6162 for "ab".
  EXPECT_EQ(ToBytes(ByteView(area).subspan(offset, third_entry.U16Le())),
            FromHex("0300 00000000 04000000 00000000 03000000 02000000 6162 70010000 01000000 01"));
}

TEST_F(StoredObjects, HandlesComeFromTheirRanges) {
  EXPECT_EQ(Create(DataTemplate("a")), 1U);
  // Public and private token objects are counted separately, the private ones from 0x8001.
  EXPECT_EQ(Create(DataTemplate("b") + kPrivate), 0x8001U);
  EXPECT_EQ(Create(DataTemplate("c")), 2U);
  EXPECT_EQ(Create(DataTemplate("d") + kPrivate), 0x8002U);

  const Attrs in_session = DataTemplate("e") + Attrs{{CKA_TOKEN, false}};
  const CK_OBJECT_HANDLE first = Create(in_session);
  EXPECT_GE(first, 0x60000001U);
  ASSERT_EQ(Destroy(first), CKR_OK);
  // A session object's handle is not given out again at once, so a stale one does not suddenly
  // mean a new object.
  EXPECT_EQ(Create(in_session), first + 1);

  // Once the top of the range is taken, the gaps are used.
  Damage(sim::kPublicEf, FromHex("0100 00000000 04000000"), FromHex("0080"));
  // The damage turned handle 1 into 0x8000, the last one below the private range. Handle 2 still
  // belongs to "c", so the free ones are 1 and then 3.
  EXPECT_EQ(Create(DataTemplate("f")), 1U);
  EXPECT_EQ(Create(DataTemplate("g")), 3U);
}

TEST_F(StoredObjects, AFlagThatReadsAsTrueStoresAndProtectsLikeTrue) {
  const std::string_view secret = "not for everyone";
  Attrs attrs = DataTemplate("label", secret);
  // The template's own CKA_TOKEN has to go, so that the odd value added next is the only one.
  std::erase_if(attrs, [](const Attr& attr) { return attr.type == CKA_TOKEN; });
  attrs.emplace_back(CKA_TOKEN, Bytes{0xFF});
  attrs.emplace_back(CKA_PRIVATE, Bytes{0x02});
  const CK_OBJECT_HANDLE object = Create(attrs);
  // A handle from the private range shows that 0x02 was taken as true. Comparing with CK_TRUE,
  // which is 1, would have made a public object.
  EXPECT_EQ(object, 0x8001U);
  const Bytes area = token.FileBytes(sim::kPublicEf);
  // The search looks at the chip's public area, where the secret would be readable without a
  // login.
  EXPECT_EQ(std::search(area.begin(), area.end(), secret.begin(), secret.end()), area.end());

  ReplugAndLogIn();
  EXPECT_THAT(Find(), ElementsAre(object));
  Logout();
  EXPECT_THAT(Find(), IsEmpty());
  // The same odd flag has to ask for a login as well, and not only hide the object afterwards.
  EXPECT_EQ(TryCreate(attrs), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(StoredObjects, AnotherProcessSeesEachChangeAtItsNextCall) {
  Peer peer;
  OpenAndLogIn(peer);
  // Both lists are taken afresh at each call, so the peer is tested on noticing the change without
  // being told to reload.
  const auto expect_the_same = [&] {
    EXPECT_EQ(peer.Run([](Pkcs11Client& other) { return Inventory(other); }), Inventory(*this));
  };

  const CK_OBJECT_HANDLE note = Create(DataTemplate("note"));
  // The first two events carry the class of the object and the last one its handle.
  EXPECT_THAT(peer.EventsUntil(SLOT_EVENT_OBJECT_CREATED),
              ElementsAre(Event{SLOT_EVENT_CREATE_BEGIN, CKO_DATA},
                          Event{SLOT_EVENT_CREATE_SUCCEEDED, CKO_DATA},
                          Event{SLOT_EVENT_OBJECT_CREATED, note}));
  const CK_OBJECT_HANDLE key =
      Create(SecretKeyTemplate(CKK_DES, Bytes(8, 1)) + kOnToken + kPrivate);
  expect_the_same();

  // An emptied value is not in the record, and must not live on in the other process.
  ASSERT_EQ(Set(note, {{CKA_LABEL, ""}, {CKA_VALUE, "a longer value"}}), CKR_OK);
  expect_the_same();

  // The handle comes back as a key of another type.
  ASSERT_EQ(Destroy(key), CKR_OK);
  // Waiting for this event also uses up the earlier ones.
  EXPECT_EQ(peer.EventsUntil(SLOT_EVENT_OBJECT_DESTROYED).back().param, key);
  // The freed handle is the next to be given out, so the peer meets a known number with new
  // contents.
  ASSERT_EQ(Create(SecretKeyTemplate(CKK_RC4, Bytes(16, 2)) + kOnToken + kPrivate), key);
  const auto encrypt = [](Pkcs11Client& client, CK_OBJECT_HANDLE handle) {
    return client.Encrypt(handle, AsBytes("text"), {CKM_RC4});
  };
  // RC4 gives the same output for the same key and text, so the results match only if the peer has
  // dropped the DES key it knew under this handle.
  EXPECT_EQ(peer.Run(encrypt, key), encrypt(*this, key));

  ASSERT_EQ(Destroy(note), CKR_OK);
  expect_the_same();

  // A key's container name is not in its record either: it goes when the key is displaced from the
  // container, or the container destroyed.
  Create(PrivateKeyTemplate(TestKey(0)) + InContainer("box"));
  Create(PrivateKeyTemplate(TestKey(1)) + InContainer("box"));
  expect_the_same();
  ASSERT_EQ(Destroy(Containers().at(0)), CKR_OK);
  expect_the_same();
}

TEST_F(StoredObjects, ADamagedRecordCostsOnlyItsOwnObject) {
  // Each spoils the record of "first": a length, an attribute type, the class.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"03000000 05000000 6669", "03000000 FFFFFFFF"},
      {"03000000 05000000 6669", "77770000"},
      {"0100 00000000 04000000 00", "0100 00000000 04000000 09"},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(to);
    // Each case starts from an empty chip, so "first" gets handle 1 and "second" handle 2.
    ReplugAndLogIn(sim::FormattedChip());
    Create(DataTemplate("first"));
    const CK_OBJECT_HANDLE second = Create(DataTemplate("second"));
    Damage(sim::kPublicEf, FromHex(from), FromHex(to));
    EXPECT_THAT(Find(), ElementsAre(second));

    // Its handle stays taken.
    ASSERT_EQ(Destroy(second), CKR_OK);
    // With "second" gone, the new object gets 2 again. Getting 1 would mean that the damaged
    // record had lost its claim, and two records would then share a handle.
    EXPECT_EQ(Create(DataTemplate("third")), second);
  }
}

TEST_F(StoredObjects, KeysAndCertificatesMeetInContainersThatGoWithTheirLastMember) {
  // A braced list is evaluated from left to right, so the public key is created first. Neither key
  // may encrypt or decrypt, which makes this a signing pair.
  const KeyPair signing = {Create(PublicKeyTemplate(TestKey(0)) + Attrs{{CKA_ENCRYPT, false}}),
                           Create(PrivateKeyTemplate(TestKey(0)) + Attrs{{CKA_DECRYPT, false}})};
  const CK_OBJECT_HANDLE certificate = Create(CertificateTemplate(MakeCertificate(TestKey(0))));
  const CK_OBJECT_HANDLE lone =
      Create(CertificateTemplate(MakeCertificate(TestKey(1))) + InContainer("lone"));

  // Without a name in the template, the container is named after the key: the SHA-1 digest of its
  // modulus in hex. That is how three separate imports meet in one container.
  const std::string name = BytesToHex(ReferenceDigest(Hash::kSha1, TestKey(0).n));
  // The signing pair takes places 3 and 4, and its certificate goes beside it to 5. The lone
  // certificate has no key to go with and takes place 2.
  EXPECT_THAT(MembersOf(name),
              ElementsAre(0, 0, 0, signing.public_key, signing.private_key, certificate));
  EXPECT_THAT(MembersOf("lone"), ElementsAre(0, 0, lone, 0, 0, 0));

  ASSERT_EQ(Destroy(lone), CKR_OK);
  ASSERT_EQ(Destroy(signing.private_key), CKR_OK);
  ReplugAndLogIn();
  // Losing its only member removed the container "lone". The other one lost its private key but
  // still has two members.
  EXPECT_EQ(Containers().size(), 1U);
  // The place of the destroyed key reads 0, and the remaining members do not move up.
  EXPECT_THAT(MembersOf(name), ElementsAre(0, 0, 0, signing.public_key, 0, certificate));
}

TEST_F(StoredObjects, GeneratedSecretKeysHaveTheirMechanismsLength) {
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    Attrs attrs;
    CK_RV result;
    size_t length;
  };
  // Rows that expect an error leave out the length. It is then 0 and is not looked at.
  const std::vector<Case> cases = {
      {CKM_RC2_KEY_GEN, {}, CKR_OK, 8},
      {CKM_RC4_KEY_GEN, {{CKA_VALUE_LEN, 5}}, CKR_OK, 5},
      {CKM_DES_KEY_GEN, kOnToken, CKR_OK, 8},
      {CKM_DES3_KEY_GEN, {}, CKR_OK, 24},
      {CKM_VENDOR_SSF33_KEY_GEN, {}, CKR_OK, 16},
      {CKM_VENDOR_SCB2_KEY_GEN, {}, CKR_OK, 32},
      {CKM_DES2_KEY_GEN, {}, CKR_ATTRIBUTE_TYPE_INVALID},
      {CKM_AES_KEY_GEN, {}, CKR_FUNCTION_NOT_SUPPORTED},
      {CKM_RC4_KEY_GEN, {{CKA_VALUE_LEN, 0x7FFFFFFF}}, CKR_KEY_SIZE_RANGE},
      {CKM_DES_KEY_GEN, {{CKA_KEY_TYPE, CKK_DES2}}, CKR_TEMPLATE_INCONSISTENT},
      {CKM_DES_KEY_GEN, {{CKA_MODULUS, "x"}}, CKR_GENERAL_ERROR},
  };
  for (const Case& test : cases) {
    // The distance from the start of the vector is the row number, which names the failing case.
    SCOPED_TRACE(&test - cases.data());
    CK_MECHANISM mechanism = {test.mechanism};
    std::vector<CK_ATTRIBUTE> raw = RawTemplate(test.attrs);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // Called through the function table, so that a row can pass any mechanism and attributes, even
    // ones that contradict each other.
    ASSERT_EQ(p11->C_GenerateKey(session, &mechanism, raw.data(), raw.size(), &key), test.result);
    if (test.result != CKR_OK) continue;
    EXPECT_EQ(Get(key, CKA_VALUE).size(), test.length);
    // Bytes(n) is n zero bytes, so this catches a key of the right length that was never filled
    // in.
    EXPECT_NE(Get(key, CKA_VALUE), Bytes(test.length));
  }
}

TEST_F(FailedChanges, BadTemplatesAreRefusedBeforeTheCardIsTouched) {
  const Bytes der = MakeCertificate(TestKey(0));
  // The template already says that it is a data object, and the class added next contradicts that.
  Attrs two_classes = DataTemplate("a");
  two_classes.emplace_back(CKA_CLASS, CKO_PRIVATE_KEY);
  const std::vector<std::pair<Attrs, CK_RV>> cases = {
      {kOnToken, CKR_TEMPLATE_INCONSISTENT},
      {kOnToken + Attrs{{CKA_CLASS, "ab"}}, CKR_TEMPLATE_INCONSISTENT},
      {kOnToken + Attrs{{CKA_CLASS, CKO_VENDOR_CONTAINER}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {kOnToken + Attrs{{CKA_CLASS, CKO_CERTIFICATE}}, CKR_TEMPLATE_INCONSISTENT},
      {kOnToken + Attrs{{CKA_CLASS, CKO_SECRET_KEY}}, CKR_TEMPLATE_INCONSISTENT},
      {CertificateTemplate(der) + Attrs{{CKA_CERTIFICATE_TYPE, 1}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {SecretKeyTemplate(CKK_DES2, Bytes(16)), CKR_ATTRIBUTE_TYPE_INVALID},
      {SecretKeyTemplate(CKK_DES, Bytes(8)) + Attrs{{CKA_MODULUS, "x"}}, CKR_GENERAL_ERROR},
      {DataTemplate("a") + Attrs{{CKA_MODULUS, "x"}}, CKR_TEMPLATE_INCONSISTENT},
      {two_classes, CKR_TEMPLATE_INCONSISTENT},
  };
  // The login in SetUp has already sent commands, and the count below must cover only the refused
  // creations.
  token.ClearLog();
  for (const auto& [attrs, result] : cases) EXPECT_EQ(TryCreate(attrs), result);
  EXPECT_EQ(token.Count(), 0U);
  EXPECT_THAT(Find(), IsEmpty());
}

TEST_F(FailedChanges, PrivateTokenObjectsNeedTheUserAndAllNeedAWritableSession) {
  const CK_OBJECT_HANDLE secret = Create(DataTemplate("secret") + kPrivate);
  Logout();
  token.ClearLog();
  Attrs private_by_default = PrivateKeyTemplate(TestKey(0));
  // With CKA_PRIVATE left out, a private key still has to count as private and need a login.
  std::erase_if(private_by_default, [](const Attr& attr) { return attr.type == CKA_PRIVATE; });
  EXPECT_EQ(TryCreate(private_by_default), CKR_USER_NOT_LOGGED_IN);
  // The answer is that a login is needed, not that the handle is invalid, although the object is
  // hidden at this point.
  EXPECT_EQ(Destroy(secret), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(token.Count(), 0U);

  Login();
  OpenSession(kReadOnly);
  // CKA_TOKEN is false here and true at the end. The last value decides, so this is a token
  // object, which a read-only session may not create. Going by the false one would let it through.
  Attrs token_at_last = DataTemplate("a") + Attrs{{CKA_TOKEN, false}};
  token_at_last.emplace_back(CKA_TOKEN, true);
  EXPECT_EQ(TryCreate(token_at_last), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(Destroy(secret), CKR_SESSION_READ_ONLY);
  EXPECT_THAT(Find(), ElementsAre(secret));
}

TEST_F(FailedChanges, AFullTokenRefusesAndLosesNothing) {
  // Compares twice: at once, for what this process remembers, and after a replug, for what was
  // really left on the chip.
  const auto expect_full = [&](const auto& attempt) {
    const std::vector<std::string> before = Inventory(*this);
    EXPECT_EQ(attempt(), CKR_DEVICE_MEMORY);
    EXPECT_EQ(Inventory(*this), before);
    ReplugAndLogIn();
    EXPECT_EQ(Inventory(*this), before);
  };

  // The public half of the second pair fits, and its private half does not.
  ReplugAndLogIn(sim::FormattedChip({.private_size = 200}));
  const KeyPair pair = ImportKeyPair(TestKey(0), InContainer("box"));
  token.QueueKey(TestKey(1).n, TestKey(1).d);
  // The new pair goes into the container of the old one, so undoing it must also give the old
  // public key its place back.
  expect_full([&] { return TryGenerateKeyPair(InContainer("box"), InContainer("box")); });
  // Growing a record can run out of room just like creating one, and the old label has to survive.
  expect_full([&] { return Set(pair.private_key, {{CKA_LABEL, Bytes(200, 'x')}}); });

  // The last directory entry takes the certificate, and none is left for its container.
  while (Find({{CKA_PRIVATE, false}}).size() < 59) Create(DataTemplate("filler"));
  // With 59 public objects one entry is left, but the certificate needs two: its own and that of
  // its new container.
  expect_full([&] { return TryCreate(CertificateTemplate(MakeCertificate(TestKey(2)))); });
  // Succeeds only if the undone certificate gave its entry back.
  Create(DataTemplate("last"));
  expect_full([&] { return TryCreate(DataTemplate("one too many")); });
  EXPECT_TRUE(SignsAs(pair.private_key, TestKey(0)));
  // A full token must still allow deletion, or no room could ever be made.
  EXPECT_EQ(Destroy(pair.public_key), CKR_OK);

  // Here the records have plenty of room, and what runs out is key files: the imported pair takes
  // the only one.
  ReplugAndLogIn(sim::FormattedChip({.key_files = 1}));
  ImportKeyPair(TestKey(0));
  expect_full([&] { return TryGenerateKeyPair(); });
  expect_full([&] { return TryCreate(PrivateKeyTemplate(TestKey(1))); });
  EXPECT_TRUE(SignsAs(FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}}), TestKey(0)));
}

TEST_F(FailedChanges, ACreationIsUndoneWhicheverWriteFails) {
  // The new pair is aimed at the same container, so each attempt would displace both of these keys
  // and has to put them back.
  const KeyPair old_pair = ImportKeyPair(TestKey(0), InContainer("box"));
  const std::vector<std::string> before = Inventory(*this);

  // One write is refused; the other is carried out, but reported as failed.
  const sim::Fault misreported = sim::AlterAnswer([](Bytes& answer) { answer = {0x65, 0x81}; });
  const std::map<std::string, sim::Fault> faults = {
      {"refused", sim::Refuse(sim::sw::kMemoryFailure)}, {"misreported", misreported}};
  constexpr size_t kWrites = 6;  // A record and a directory for each key, and the container.
  for (const auto& [name, fault] : faults) {
    // Each round lets one more write through before the fault strikes, from none up to five. With
    // two kinds of fault that makes 12 attempts.
    for (size_t skip = 0; skip < kWrites; ++skip) {
      SCOPED_TRACE(name + " after " + std::to_string(skip));
      token.QueueKey(TestKey(1).n, TestKey(1).d);
      token.Inject({.ins = sim::Ins::kUpdateBinary, .skip = skip}, fault);
      // This also guards kWrites: if fewer writes were needed, the fault would not strike in the
      // last round and the generation would succeed.
      ASSERT_EQ(TryGenerateKeyPair(InContainer("box"), InContainer("box")), CKR_DEVICE_ERROR);
      // Checked after each round, so the scope trace names the write whose undo left something
      // behind.
      EXPECT_EQ(Inventory(*this), before);
    }
  }
  // The replug comes after all the rounds, so anything that any of them left on the chip would
  // show up here.
  ReplugAndLogIn();
  EXPECT_EQ(Inventory(*this), before);
  // Equal records are not enough: the old key's file must not have been overwritten by one of the
  // new keys.
  EXPECT_TRUE(SignsAs(old_pair.private_key, TestKey(0)));
}

}  // namespace
}  // namespace qx::test
