// A token that changes hands: C_InitToken, or a new user PIN from the security officer, and then
// its new owner. No program of the old owner keeps its login.

#include <chrono>

#include "support/csp_test.h"
#include "support/peer.h"
#include "system/cut_short.h"
#include "system/stocked_token.h"

namespace qx::test {
namespace {

using Handover = CspTest;

TEST_F(Handover, NewOwnerOfAFullTokenFindsNothingOfTheOldOneAndSigns) {
  Login();
  StockFullToken(*this);
  const sim::ChipMemory stocked = token.Snapshot();

  CloseAllSessions();
  token.ClearLog();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(p11->C_InitToken(slot, In(sim::kSoPin), sim::kSoPin.size(), In("Next")), CKR_OK);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("C_InitToken took %.0f ms and %zu commands\n", took.count(), token.Count());
  ExpectNothingPrivateLeft(stocked, token.Snapshot());

  OpenSession();
  ASSERT_EQ(TryLogin(CKU_USER, kDefaultUserPin), CKR_OK);
  EXPECT_THAT(Find(), testing::IsEmpty());
  const KeyPair pair = GenerateKeyPair();
  EXPECT_TRUE(SignsAs(pair.private_key, PublicNumbers(pair.public_key)));
}

constexpr std::string_view kNewPin = "new owner's";
constexpr const char* kNewContainer = "next";
const RsaKey kNewKey = TestKey(2);

// In the old owner's process: the provider context through which it gave its PIN.
ContextHandle old_owners_context;

class OldOwner;

// Through which of the DLL's two faces the old owner works.
enum class Face { kPkcs11, kCryptoApi };

struct Handing {
  const char* name;
  void (*hand_over)(OldOwner& test);
  CK_ULONG told_by;  // The last notice that the old owner's process hears of the hand-over.
  Face face = Face::kPkcs11;
};

void PrintTo(const Handing& handing, std::ostream* out) { *out << handing.name; }

// The old owner is logged in in a process of its own, the token is handed over by another, and this
// one becomes the new owner.
class OldOwner : public CspTest, public testing::WithParamInterface<Handing> {
 public:
  static void InitToken(OldOwner& test) { EXPECT_EQ(test.InitTokenElsewhere(), CKR_OK); }

  static void RefusedInitToken(OldOwner& test) {
    EXPECT_EQ(test.InitTokenElsewhere("guessed"), CKR_PIN_INCORRECT);
  }

  static void InitTokenKilledAfterItsFirstCommand(OldOwner& test) {
    ChildProcess initialiser(kInitialiser);
    KillAtCommand(test.token, initialiser, 0);
  }

  static void InitTokenPulledAfterItsFirstCommand(OldOwner& test) {
    EXPECT_NE(test.InitTokenElsewhere(sim::kSoPin, sim::Pull(sim::PullMoment::kAnswerDelivered)),
              CKR_OK);
    test.Replug();
  }

  static void InitPin(OldOwner& test) { test.SetNewUserPin(); }

 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CspTest::SetUp());
    old_owner_.emplace();
    if (GetParam().face == Face::kPkcs11) {
      old_owner_->Run([](Pkcs11Client& other) {
        other.OpenSession();
        other.Login();
      });
    } else {
      old_owner_->Run([](Pkcs11Client& /*other*/) {
        old_owners_context = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
        EXPECT_EQ(GivePin(old_owners_context), kOk);
      });
    }
  }

  // Runs C_InitToken in a process of its own. The fault is injected once that process is ready.
  CK_RV InitTokenElsewhere(std::string_view so_pin = sim::kSoPin,
                           const std::optional<sim::Fault>& fault = std::nullopt) {
    ChildProcess initialiser(kInitialiser, {std::string(so_pin)});
    EXPECT_EQ(initialiser.Ask("get ready"), "ready");
    if (fault) token.Inject({}, *fault);
    const std::optional<std::string> answer = initialiser.Ask("go");
    EXPECT_TRUE(answer);
    return answer ? std::stoul(*answer) : CKR_GENERAL_ERROR;
  }

  // By the security officer.
  void SetNewUserPin() {
    LoginSo();
    ASSERT_EQ(p11->C_InitPIN(session, In(kNewPin), kNewPin.size()), CKR_OK);
    Logout();
    new_pin_set_ = true;
  }

  struct Secrets {
    Handles all;  // The private objects.
    CK_OBJECT_HANDLE private_key;
  };

  // Stores a private data object and generates a key pair.
  Secrets TakeOver() {
    if (!new_pin_set_) SetNewUserPin();
    EXPECT_EQ(TryLogin(CKU_USER, kNewPin), CKR_OK);
    Create(DataTemplate("secret", "of the new owner") + Attrs{{CKA_PRIVATE, true}});
    const ContextHandle context = Acquire(kNewContainer, CRYPT_NEWKEYSET | CRYPT_SILENT);
    token.QueueKey(kNewKey.n, kNewKey.d);
    EXPECT_TRUE(CryptGenKey(context, AT_KEYEXCHANGE, 0, KeyHandle().Out()));
    EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, kNewKey));
    return {Find({{CKA_PRIVATE, true}}), FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}})};
  }

  // Made once the token is in, so that it hears only of what comes after.
  std::optional<Peer> old_owner_;
  bool new_pin_set_ = false;
};

TEST_P(OldOwner, KeepsNoLoginOfAHandedOverToken) {
  const Handing& handing = GetParam();
  handing.hand_over(*this);
  old_owner_->EventsUntil(handing.told_by);
  if (handing.face == Face::kPkcs11) {
    old_owner_->Run([](Pkcs11Client& other) {
      EXPECT_EQ(other.State(), CKS_RW_PUBLIC_SESSION);
      EXPECT_EQ(other.TryCreate(DataTemplate("mine") + Attrs{{CKA_PRIVATE, true}}),
                CKR_USER_NOT_LOGGED_IN);
    });
  }

  const Secrets secrets = TakeOver();
  ASSERT_EQ(secrets.all.size(), 2U);
  if (handing.face == Face::kPkcs11) {
    old_owner_->Run(
        [](Pkcs11Client& other, const Handles& all, CK_OBJECT_HANDLE private_key) {
          EXPECT_THAT(other.Find(), testing::Not(testing::Contains(testing::AnyOfArray(all))));
          for (const CK_OBJECT_HANDLE secret : all) {
            EXPECT_EQ(other.TryGet(secret, CKA_LABEL), CKR_OBJECT_HANDLE_INVALID);
          }
          EXPECT_EQ(other.TrySign(private_key, AsBytes("letter")), CKR_OBJECT_HANDLE_INVALID);
        },
        secrets.all, secrets.private_key);
  } else {
    old_owner_->Run([](Pkcs11Client& /*other*/) {
      const ContextHandle context = Acquire(kNewContainer);
      EXPECT_EQ(TrySignHash(HashOf(context, {}), AT_KEYEXCHANGE), SCARD_W_CARD_NOT_AUTHENTICATED);
    });
  }
}

const Handing kHandings[] = {
    {"InitToken", OldOwner::InitToken, SLOT_EVENT_INIT_TOKEN_BEGIN},
    {"InitTokenUnderACryptoApiLogin", OldOwner::InitToken, SLOT_EVENT_INIT_TOKEN_BEGIN,
     Face::kCryptoApi},
    {"RefusedInitToken", OldOwner::RefusedInitToken, SLOT_EVENT_INIT_TOKEN_BEGIN},
    {"InitTokenKilledAfterItsFirstCommand", OldOwner::InitTokenKilledAfterItsFirstCommand,
     SLOT_EVENT_INIT_TOKEN_BEGIN},
    // The removal logs the old owner out as well.
    {"InitTokenPulledAfterItsFirstCommand", OldOwner::InitTokenPulledAfterItsFirstCommand,
     SLOT_EVENT_TOKEN_INSERTED},
    {"InitPin", OldOwner::InitPin, SLOT_EVENT_PIN_CHANGED},
};

INSTANTIATE_TEST_SUITE_P(, OldOwner, testing::ValuesIn(kHandings),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace qx::test
