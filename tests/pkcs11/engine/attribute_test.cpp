// Searching for objects, and reading and changing their attributes.
#include "pkcs11/engine/engine_fixture.h"

namespace qx::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class Attributes : public EngineTest {
 protected:
  // The spare element keeps the pointer valid when max is 0. The count starts at 99 so that a call
  // which fails to write it shows up as 99 handles.
  Handles Next(CK_ULONG max) {
    Handles handles(max + 1);
    CK_ULONG count = 99;
    EXPECT_EQ(p11->C_FindObjects(session, handles.data(), max, &count), CKR_OK);
    handles.resize(count);
    return handles;
  }
};

// The search is fixed when it starts, with five public notes and a private one. Two are fetched,
// the fifth is destroyed and the logout hides the private one, which leaves the third and fourth.
TEST_F(Attributes, SearchGoesOnWhereItStoppedAndSkipsWhatHasGone) {
  Login();
  Handles notes;
  for (int i = 0; i < 5; ++i) notes.push_back(Create(DataTemplate("note")));
  Create(DataTemplate("note") + Attrs{{CKA_PRIVATE, true}});
  ASSERT_EQ(p11->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  EXPECT_THAT(Next(0), IsEmpty());
  EXPECT_THAT(Next(2), ElementsAre(notes[0], notes[1]));

  ASSERT_EQ(Destroy(notes[4]), CKR_OK);
  // The new object must get the freed handle, or the test proves nothing: the search has that
  // handle in its list and still may not return an object that came later.
  ASSERT_EQ(Create(DataTemplate("came later")), notes[4]);
  Logout();
  EXPECT_THAT(Next(9), ElementsAre(notes[2], notes[3]));
  EXPECT_THAT(Next(9), IsEmpty());
  EXPECT_EQ(p11->C_FindObjects(session, notes.data(), 1, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Attributes, SensitiveValuesAreNeitherReadNorMatched) {
  const CK_OBJECT_HANDLE open = SecretKey(CKK_DES3);
  EXPECT_EQ(Get(open, CKA_VALUE), secret);
  // Any nonzero byte counts as true here, so 0xFF protects the value as well as 1 does.
  for (const Attr& protection :
       Attrs{{CKA_SENSITIVE, true}, {CKA_SENSITIVE, Bytes{0xFF}}, {CKA_EXTRACTABLE, false}}) {
    EXPECT_EQ(TryGet(SecretKey(CKK_DES3, {protection}), CKA_VALUE), CKR_ATTRIBUTE_SENSITIVE);
  }
  // A search that matched protected values would let a caller confirm a guess, so only the open
  // key is found.
  EXPECT_THAT(Find({{CKA_VALUE, secret}}), ElementsAre(open));

  const CK_OBJECT_HANDLE rsa = SessionKeyPair().private_key;
  EXPECT_THAT(Find({{CKA_PRIME_1, TestKey().p}}), IsEmpty());
  // The private parts of an RSA key have consecutive type numbers, from the private exponent to
  // the coefficient, so the loop reaches the primes and the exponents between them.
  for (CK_ATTRIBUTE_TYPE type = CKA_PRIVATE_EXPONENT; type <= CKA_COEFFICIENT; ++type) {
    Bytes number(128);
    Bytes modulus(128);
    std::array<CK_ATTRIBUTE, 2> entries = {
        {{type, number.data(), 128}, {CKA_MODULUS, modulus.data(), 128}}};
    EXPECT_EQ(p11->C_GetAttributeValue(session, rsa, entries.data(), 2), CKR_ATTRIBUTE_SENSITIVE);
    // The refused entry gets the length that means unavailable and its buffer stays zero, yet the
    // modulus beside it is delivered although the call as a whole returns an error.
    EXPECT_EQ(entries[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(number, Bytes(128));
    EXPECT_EQ(modulus, TestKey().n);
  }
}

TEST_F(Attributes, ProtectionGoesOnButNeverOff) {
  const CK_OBJECT_HANDLE key = SecretKey(CKK_DES3, {{CKA_TOKEN, true}});
  const Attrs protection = {{CKA_SENSITIVE, true}, {CKA_EXTRACTABLE, false}};
  ASSERT_EQ(Set(key, protection), CKR_OK);
  // Setting the protection that is already there is no change and is allowed.
  EXPECT_EQ(Set(key, protection), CKR_OK);

  // Besides the plain values that would lift the protection, these are odd encodings of a boolean:
  // empty, two bytes long, or 2 for true. None of them may slip through as a change.
  for (const Attr& attempt : Attrs{{CKA_SENSITIVE, false},
                                   {CKA_SENSITIVE, Bytes{}},
                                   {CKA_SENSITIVE, Bytes{0, 1}},
                                   {CKA_EXTRACTABLE, true},
                                   {CKA_EXTRACTABLE, Bytes{2}},
                                   {CKA_EXTRACTABLE, Bytes{}},
                                   {CKA_EXTRACTABLE, Bytes{0, 1}}}) {
    // The two permitted entries come first, so a forbidden one has to fail the call even in last
    // place.
    EXPECT_EQ(Set(key, {protection[0], protection[1], attempt}), CKR_ATTRIBUTE_READ_ONLY)
        << attempt.type << " = " << BytesToHex(attempt.value);
  }
  Replug();
  EXPECT_EQ(Get(key, CKA_SENSITIVE), Bytes{1});
  EXPECT_EQ(Get(key, CKA_EXTRACTABLE), Bytes{0});
}

TEST_F(Attributes, ObjectCannotBeTurnedIntoAnother) {
  Login();
  const KeyPair stored = ImportKeyPair();
  const CK_OBJECT_HANDLE in_memory = SessionKeyPair().private_key;
  const CK_OBJECT_HANDLE des = SecretKey(CKK_DES);
  const CK_OBJECT_HANDLE certificate = Create(CertificateTemplate(MakeCertificate(TestKey())));
  for (const auto& [object, change] : std::vector<std::pair<CK_OBJECT_HANDLE, Attr>>{
           {des, {CKA_CLASS, CKO_DATA}},
           {des, {CKA_KEY_TYPE, CKK_RC4}},
           {certificate, {CKA_CERTIFICATE_TYPE, Bytes{}}},
           {stored.private_key, {CKA_VENDOR_KEY_FILE_INDEX, Bytes{1}}},
           {stored.public_key, {CKA_MODULUS, TestKey(1).n}},
           {in_memory, {CKA_MODULUS, TestKey(1).n}},
           {in_memory, {CKA_PUBLIC_EXPONENT, Bytes{1}}},
       }) {
    SCOPED_TRACE(change.type);
    // The harmless label stands before the forbidden change. It must still be empty afterwards,
    // because a template is applied as a whole or not at all.
    EXPECT_EQ(Set(object, {{CKA_LABEL, "changed"}, change}), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Get(object, CKA_LABEL), Bytes());
    // Writing back the current value changes nothing and succeeds, also for attributes that are
    // otherwise fixed.
    EXPECT_EQ(Set(object, {{change.type, Get(object, change.type)}}), CKR_OK);
  }
  // Accepting the value that it has would confirm a guess.
  EXPECT_EQ(Set(in_memory, {{CKA_PRIME_1, TestKey().p}}), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_F(Attributes, ChangeThatWasNotStoredDoesNotShow) {
  const CK_OBJECT_HANDLE note = Create(DataTemplate("old"));
  // A data object has no modulus, so the second entry fails and the label before it must not
  // stick.
  EXPECT_EQ(Set(note, {{CKA_LABEL, "new"}, {CKA_MODULUS, "n"}}), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(Get(note, CKA_LABEL), ToBytes("old"));
  // 30000 bytes are more than the card can store. The failure comes from the write, and the object
  // in memory must go on showing what the card has.
  EXPECT_EQ(Set(note, {{CKA_LABEL, Bytes(30000)}}), CKR_DEVICE_MEMORY);
  EXPECT_EQ(Get(note, CKA_LABEL), ToBytes("old"));
}

TEST_F(Attributes, AttributeIsJudgedBeforeItsMissingValue) {
  const CK_OBJECT_HANDLE note = Create(DataTemplate("note"));
  for (const auto& [type, expected] :
       std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_RV>>{{CKA_TOKEN, CKR_ATTRIBUTE_READ_ONLY},
                                                        {CKA_MODULUS, CKR_TEMPLATE_INCOMPLETE},
                                                        {CKA_LABEL, CKR_ARGUMENTS_BAD}}) {
    // A null value with a length of 4 is an error in itself, but it is reported only for the
    // label, which may be changed. The other two fail for what the attribute is.
    CK_ATTRIBUTE entry = {type, nullptr, 4};
    EXPECT_EQ(p11->C_SetAttributeValue(session, note, &entry, 1), expected) << type;
  }
  EXPECT_EQ(Get(note, CKA_LABEL), ToBytes("note"));
}

TEST_F(Attributes, AccessNeedsTheRightSessionAndLogin) {
  Login();
  const CK_OBJECT_HANDLE note = Create(DataTemplate("note") + Attrs{{CKA_PRIVATE, true}});
  const CK_OBJECT_HANDLE key = SecretKey(CKK_DES);
  // OpenSession changes the fixture's current session, so the read-write handle is kept for later.
  const CK_SESSION_HANDLE read_write = session;
  OpenSession(kReadOnly);
  EXPECT_EQ(Set(note, {{CKA_LABEL, "new"}}), CKR_SESSION_READ_ONLY);
  // The read-only session protects token objects only, and this key lives in the session.
  EXPECT_EQ(Set(key, {{CKA_LABEL, "new"}}), CKR_OK);

  session = read_write;
  Logout();
  LoginSo();
  EXPECT_EQ(TryGet(note, CKA_VALUE), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Set(note, {{CKA_LABEL, "new"}}), CKR_USER_NOT_LOGGED_IN);
  // The security officer sees no private objects, so the search leaves out the note and finds the
  // key alone.
  EXPECT_THAT(Find(), ElementsAre(key));
}

// A token key's record leaves the length out, and the key file has the modulus. A session key
// keeps the length that its caller gave.
TEST_F(Attributes, ASessionKeyKeepsTheModulusLengthThatItsCallerGave) {
  Login();
  const Attrs in_session = PublicKeyTemplate(TestKey()) + Attrs{{CKA_TOKEN, false}};
  const Attrs claimed = {{CKA_MODULUS_BITS, 2048}};
  // The claimed 2048 is deliberately wrong. The modulus has 128 bytes, so an answer of 1024 was
  // worked out from it, and 2048 can only be the caller's word.
  const struct {
    const char* what;
    Attrs attrs;
    Bytes bits;
  } cases[] = {
      {"session key", in_session + claimed, ToBytes(BytesOf(CK_ULONG{2048}))},
      {"session key without", in_session, ToBytes(BytesOf(CK_ULONG{1024}))},
      {"token key", PublicKeyTemplate(TestKey()) + claimed, ToBytes(BytesOf(CK_ULONG{1024}))},
  };
  for (const auto& [what, attrs, bits] : cases) {
    EXPECT_EQ(Get(Create(attrs), CKA_MODULUS_BITS), bits) << what;
  }
}

}  // namespace
}  // namespace qx::test
