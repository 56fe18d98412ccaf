// A token from the factory to its next owner, by way of the vendor functions, while a second
// process looks on.

#include "support/peer.h"
#include "support/pkcs11_test.h"
#include "support/reference_crypto.h"

namespace qx::test {
namespace {

using testing::ElementsAre;

// One test leads a token through formatting, key creation, key use, a PIN change, a blocked PIN
// and a new initialisation. This process acts, while the peer, a second process, reports the
// events and what it sees of the token. The steps run in a fixed order, since each needs the PINs,
// keys and logins that earlier ones left, and a fatal failure ends the chain. Events are read in
// sequence, so a step must use up its own before the next one looks. These parameters set the PINs
// and try counts that later steps rely on.
constexpr FormatParams kFormat = {
    .version = {1, 0},
    .label = "First",
    .so_pin = "officer",
    .user_pin = "initial",
    .so_pin_tries = 5,
    .user_pin_tries = 3,
    .key_pair_count = 4,
    .public_area_size = 4096,
    .private_area_size = 4096,
    .customer_code_mode = CUSTOMER_CODE_MATCH_NONE,
};

std::string LabelOf(const CK_TOKEN_INFO& info) {
  const std::string_view label = AsText(info.label);
  // The label field is padded with blanks. For "First" the last other character is at index 4, so
  // 5 are kept. An all-blank label gives npos, which wraps to 0 when 1 is added, and so an empty
  // string.
  return std::string(label.substr(0, label.find_last_not_of(' ') + 1));
}

class TokenLife : public Pkcs11Test {
 protected:
  std::string PeersLabel() {
    return peer.Run([](Pkcs11Client& other) { return LabelOf(other.TokenInfo()); });
  }

  CK_STATE PeersState() {
    return peer.Run([](Pkcs11Client& other) { return other.State(); });
  }

  void LogPeerIn(const std::string& pin) {
    // The lambda runs in the other process, so the PIN is passed along as an argument and not
    // captured.
    peer.Run(
        [](Pkcs11Client& other, const std::string& text) {
          other.OpenSession();
          EXPECT_EQ(other.TryLogin(CKU_USER, text), CKR_OK);
        },
        pin);
  }

  void Format() {
    Replug(sim::BlankChip());
    // The events of the swap are used up here, because the check after the format allows nothing
    // but its own two.
    peer.EventsUntil(SLOT_EVENT_TOKEN_REMOVED);
    peer.EventsUntil(SLOT_EVENT_TOKEN_INSERTED);
    CK_TOKEN_INFO info;
    EXPECT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_TOKEN_NOT_RECOGNIZED);

    ASSERT_EQ(vendor->AuxFormatToken(slot, &kFormat), CKR_OK);
    EXPECT_THAT(peer.EventsUntil(SLOT_EVENT_FORMAT_SUCCEEDED),
                ElementsAre(Event{SLOT_EVENT_FORMAT_BEGIN}, Event{SLOT_EVENT_FORMAT_SUCCEEDED}));
    EXPECT_EQ(PeersLabel(), "First");
    // The 5s come from so_pin_tries and the 3s from user_pin_tries. The numbers in each pair are
    // equal because no try has been used yet.
    EXPECT_EQ(ToBytes(BytesOf(Retries()).first(4)), (Bytes{5, 5, 3, 3}));

    ASSERT_EQ(vendor->V_AruZezadAzeru(slot, 1, 2, 3, "Renamed"), CKR_OK);
    EXPECT_EQ(peer.NextEvent(), Event{SLOT_EVENT_LABEL_CHANGED});
    EXPECT_EQ(PeersLabel(), "Renamed");
  }

  void MakeKeys() {
    OpenSession();
    ASSERT_EQ(TryLogin(CKU_USER, "initial"), CKR_OK);
    generated = GenerateKeyPair();
    // Both events are read before the import, which announces objects of its own and would
    // otherwise mix with them.
    EXPECT_EQ(peer.NextEvent(), Event{SLOT_EVENT_KEYGEN_BEGIN});
    EXPECT_EQ(peer.NextEvent(), Event{SLOT_EVENT_KEYGEN_SUCCEEDED});
    imported = ImportKeyPair(TestKey());

    const CK_OBJECT_HANDLE note = Create(DataTemplate("note"));
    ASSERT_EQ(Destroy(note), CKR_OK);
    // The import and the note cause more events than are listed, so extra ones and their order are
    // left open. Creation events carry the object's class, whereas the one for destruction carries
    // its handle.
    EXPECT_THAT(peer.EventsUntil(SLOT_EVENT_OBJECT_DESTROYED),
                testing::IsSupersetOf({Event{SLOT_EVENT_CREATE_BEGIN, CKO_PRIVATE_KEY},
                                       Event{SLOT_EVENT_CREATE_SUCCEEDED, CKO_PRIVATE_KEY},
                                       Event{SLOT_EVENT_CREATE_SUCCEEDED, CKO_DATA},
                                       Event{SLOT_EVENT_OBJECT_DESTROYED, note}}));
  }

  void UseKeys() {
    // The test never had the numbers of a generated key, so they are read from the token to check
    // its signature and to encrypt for it.
    const RsaKey numbers = PublicNumbers(generated.public_key);
    const Bytes secret(8, 0x3D);
    EXPECT_TRUE(SignsAs(generated.private_key, numbers));
    EXPECT_EQ(Decrypt(generated.private_key, ReferenceEncrypt(numbers, secret), {CKM_RSA_PKCS}),
              secret);

    CK_MECHANISM rsa = {CKM_RSA_PKCS};
    Bytes wrapped(128);
    CK_ULONG length = wrapped.size();
    ASSERT_EQ(p11->C_WrapKey(session, &rsa, imported.public_key,
                             Create(SecretKeyTemplate(CKK_DES, secret)), wrapped.data(), &length),
              CKR_OK);
    // The login of this process does not extend to the peer, which needs its own to use the
    // private key. ChangeThePin() later relies on the session opened here.
    LogPeerIn("initial");
    // The handle was obtained in this process, so this also shows that it names the same key in
    // the other one.
    EXPECT_EQ(peer.Run([](Pkcs11Client& other, CK_OBJECT_HANDLE key,
                          const Bytes& in) { return other.Decrypt(key, in, {CKM_RSA_PKCS}); },
                       imported.private_key, wrapped),
              secret);
  }

  void ChangeThePin() {
    ASSERT_EQ(SetPin("initial", "changed"), CKR_OK);
    EXPECT_EQ(peer.NextEvent(), Event{SLOT_EVENT_PIN_CHANGED});
    // The peer logged in with the old PIN and loses that login, but its session stays open. The
    // process that made the change remains logged in.
    EXPECT_EQ(PeersState(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(State(), CKS_RW_USER_FUNCTIONS);
  }

  void BlockAndResetThePin() {
    Logout();
    // The format allowed three tries, so the old PIN leaves 2, 1 and then 0. After that even the
    // right PIN is refused as locked.
    for (int left = 2; left >= 0; --left) {
      EXPECT_EQ(TryLogin(CKU_USER, "initial"), CKR_PIN_INCORRECT);
      EXPECT_EQ(Retries().user_tries_left, left);
    }
    EXPECT_EQ(TryLogin(CKU_USER, "changed"), CKR_PIN_LOCKED);

    // The SO PIN has its own tries, so the SO can still log in and set a new user PIN. The
    // signature below shows that the keys outlast the reset.
    ASSERT_EQ(TryLogin(CKU_SO, "officer"), CKR_OK);
    ASSERT_EQ(p11->C_InitPIN(session, In("reset"), 5), CKR_OK);
    EXPECT_EQ(peer.NextEvent(), Event{SLOT_EVENT_PIN_CHANGED});
    Logout();
    ASSERT_EQ(TryLogin(CKU_USER, "reset"), CKR_OK);
    EXPECT_TRUE(SignsAs(imported.private_key, TestKey()));
  }

  void InitialiseAgain() {
    // As PKCS#11 has it: padded with blanks, and without a NUL.
    const std::string label = "Second" + std::string(26, ' ') + "beyond the field";
    const auto init_token = [&](std::string_view pin, CK_ULONG ending) {
      const CK_RV rv = p11->C_InitToken(slot, In(pin), pin.size(), In(label));
      // A refused attempt is also announced with a beginning and an end, and exactly these two
      // events may be waiting.
      EXPECT_THAT(peer.EventsUntil(ending),
                  ElementsAre(Event{SLOT_EVENT_INIT_TOKEN_BEGIN}, Event{ending}));
      return rv;
    };
    // The PIN is right, so the refusal is due to the session that this process still has open.
    EXPECT_EQ(init_token("officer", SLOT_EVENT_INIT_TOKEN_FAILED), CKR_SESSION_EXISTS);
    CloseAllSessions();
    EXPECT_EQ(init_token("guessed", SLOT_EVENT_INIT_TOKEN_FAILED), CKR_PIN_INCORRECT);
    ASSERT_EQ(init_token("officer", SLOT_EVENT_INIT_TOKEN_SUCCEEDED), CKR_OK);

    EXPECT_EQ(PeersLabel(), "Second");
    // Initialising has put the default user PIN in place. The peer logs in before it searches,
    // since private objects would otherwise stay hidden and the empty result would prove less.
    LogPeerIn(std::string(kDefaultUserPin));
    EXPECT_EQ(peer.Run([](Pkcs11Client& other) { return other.Find(); }), Handles{});
  }

  Peer peer;
  KeyPair generated;
  KeyPair imported;
};

TEST_F(TokenLife, FromTheFactoryToTheNextOwner) {
  ASSERT_NO_FATAL_FAILURE(Format());
  ASSERT_NO_FATAL_FAILURE(MakeKeys());
  ASSERT_NO_FATAL_FAILURE(UseKeys());
  ASSERT_NO_FATAL_FAILURE(ChangeThePin());
  ASSERT_NO_FATAL_FAILURE(BlockAndResetThePin());
  ASSERT_NO_FATAL_FAILURE(InitialiseAgain());
}

TEST_F(TokenLife, AFormatThatIsRefusedIsAnnouncedAsFailedAndErasesNothing) {
  // The watcher's follower tells of the token's arrival once it has the slot, which this process
  // may take first.
  peer.EventsUntil(SLOT_EVENT_TOKEN_INSERTED);
  const CK_OBJECT_HANDLE note = Create(DataTemplate("note"));
  // The fixture's session is still open, which is enough to have the format refused.
  EXPECT_EQ(vendor->AuxFormatToken(slot, &kFormat), CKR_SESSION_EXISTS);
  // This skips the events from creating the note, so that the failure must follow directly on the
  // beginning.
  peer.EventsUntil(SLOT_EVENT_FORMAT_BEGIN);
  EXPECT_EQ(peer.NextEvent(), Event{SLOT_EVENT_FORMAT_FAILED});
  LogPeerIn(std::string(sim::kUserPin));
  // Both the old PIN and the note must still be there, which the peer checks from its own process.
  EXPECT_EQ(peer.Run([](Pkcs11Client& other) { return other.Find(); }), Handles{note});
}

}  // namespace
}  // namespace qx::test
