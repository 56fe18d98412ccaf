// A token that changes hands: C_InitToken, or a new user PIN from the security officer or the user,
// and then its new owner. No program of the old owner keeps its login, not even one that did not
// run while it happened, and so missed the notices.

#include <chrono>
#include <cstdlib>
#include <vector>

#include "support/csp_test.h"
#include "support/peer.h"
#include "support/suspension.h"
#include "system/cut_short.h"
#include "system/stocked_token.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;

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

// What of the old owner's process does not run from just before the hand-over: a process that is
// stopped in a debugger, starved or paged out misses notices, and so does one whose listener alone
// is held up. Its other threads then go on calling, and may be looked at before the listener runs
// again.
enum class Stalled { kNothing, kWholly, kListener, kListenerUntilLookedAt };

struct Stall {
  Stalled what = Stalled::kNothing;
  std::chrono::milliseconds length{};
};

struct Handing {
  const char* name;
  void (*hand_over)(OldOwner& test);
  CK_ULONG told_by;  // The last notice that the old owner's process hears of the hand-over.
  Face face = Face::kPkcs11;
  Stall stall = {};
};

void PrintTo(const Handing& handing, std::ostream* out) {
  *out << handing.name;
  if (handing.stall.what == Stalled::kListenerUntilLookedAt) return;
  if (handing.stall.what != Stalled::kNothing)
    *out << "For" << handing.stall.length.count() << "ms";
}

// The old owner is logged in in a process of its own, the token is handed over by another, and this
// one becomes the new owner.
class OldOwner : public CspTest, public testing::WithParamInterface<Handing> {
 public:
  static void InitToken(OldOwner& test) {
    EXPECT_EQ(test.InitTokenElsewhere(), CKR_OK);
    test.owners_pin_ = kDefaultUserPin;
  }

  // The token stays as it was, and whoever knows its PIN logs in next.
  static void RefusedInitToken(OldOwner& test) {
    EXPECT_EQ(test.InitTokenElsewhere("guessed"), CKR_PIN_INCORRECT);
    test.owners_pin_ = sim::kUserPin;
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

  static void InitPin(OldOwner& test) {
    test.BeginStall();
    test.SetNewUserPin();
  }

  // By a user who knows the old PIN.
  static void SetPin(OldOwner& test) {
    test.BeginStall();
    ASSERT_EQ(test.Pkcs11Client::SetPin(sim::kUserPin, kNewPin), CKR_OK);
    test.owners_pin_ = kNewPin;
  }

 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CspTest::SetUp());
    old_owner_.emplace();
    // Found before the login, since each thread that is tried in vain hears the last notice again.
    if (const Stalled what = GetParam().stall.what;
        what == Stalled::kListener || what == Stalled::kListenerUntilLookedAt) {
      listener_ = FindNoticeListener(old_owner_->Process().Pid());
      ASSERT_TRUE(listener_) << "no listener found";
    }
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

  // Runs C_InitToken in a process of its own. The fault is injected, and the stall begins, once
  // that process is ready.
  CK_RV InitTokenElsewhere(std::string_view so_pin = sim::kSoPin,
                           const std::optional<sim::Fault>& fault = std::nullopt) {
    ChildProcess initialiser(kInitialiser, {std::string(so_pin)});
    EXPECT_EQ(initialiser.Ask("get ready"), "ready");
    while (PollEvent()) {
    }
    if (fault) token.Inject({}, *fault);
    BeginStall();
    const std::optional<std::string> answer = initialiser.Ask("go");
    EXPECT_TRUE(answer);
    // The new owner's process hears the end as well, and a notice that it hears after its login
    // still logs it out, so it waits.
    EXPECT_TRUE(WaitUntil([&] {
      const std::optional<Event> event = PollEvent();
      return event && (event->code == SLOT_EVENT_INIT_TOKEN_SUCCEEDED ||
                       event->code == SLOT_EVENT_INIT_TOKEN_FAILED);
    }));
    return answer ? std::stoul(*answer) : CKR_GENERAL_ERROR;
  }

  // By the security officer.
  void SetNewUserPin() {
    LoginSo();
    ASSERT_EQ(p11->C_InitPIN(session, In(kNewPin), kNewPin.size()), CKR_OK);
    Logout();
    owners_pin_ = kNewPin;
  }

  void BeginStall() {
    const Stall& stall = GetParam().stall;
    if (stall.what == Stalled::kNothing) return;
    Suspension suspension = stall.what == Stalled::kWholly
                                ? Suspension::OfProcess(old_owner_->Process().Pid())
                                : Suspension({*listener_});
    ASSERT_GT(suspension.Count(), 0U);
    stall_.emplace(std::move(suspension), stall.length,
                   stall.what == Stalled::kListenerUntilLookedAt
                       ? TimedSuspension::Resumption::kNotBeforeEnd
                       : TimedSuspension::Resumption::kOnTime);
  }

  void EndStall() {
    if (stall_ && !stalled_for_) {
      stalled_for_ = stall_->End();
      std::printf("old owner's process stalled for %lld ms\n", stalled_for_->count());
    }
  }

  struct Secrets {
    Handles all;  // The private objects.
    CK_OBJECT_HANDLE private_key;
  };

  // Stores a private data object and generates a key pair. Without a PIN that the hand-over gave
  // the new owner, the security officer sets one.
  Secrets TakeOver() {
    if (owners_pin_.empty()) SetNewUserPin();
    EXPECT_EQ(TryLogin(CKU_USER, owners_pin_), CKR_OK);
    Create(DataTemplate("secret", "of the new owner") + Attrs{{CKA_PRIVATE, true}});
    const ContextHandle context = Acquire(kNewContainer, CRYPT_NEWKEYSET | CRYPT_SILENT);
    token.QueueKey(kNewKey.n, kNewKey.d);
    EXPECT_TRUE(CryptGenKey(context, AT_KEYEXCHANGE, 0, KeyHandle().Out()));
    EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, kNewKey));
    return {Find({{CKA_PRIVATE, true}}), FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}})};
  }

  // Sees and uses nothing private of the token's new owner.
  void ExpectOldOwnerLoggedOut() {
    if (GetParam().face != Face::kPkcs11) return;
    old_owner_->Run([](Pkcs11Client& other) {
      EXPECT_EQ(other.State(), CKS_RW_PUBLIC_SESSION);
      EXPECT_EQ(other.TryCreate(DataTemplate("mine") + Attrs{{CKA_PRIVATE, true}}),
                CKR_USER_NOT_LOGGED_IN);
    });
  }

  void ExpectOldOwnerShutOut(const Secrets& secrets);
  void ExpectKeepsNoLogin();

  // Made once the token is in, so that it hears only of what comes after.
  std::optional<Peer> old_owner_;
  std::optional<DWORD> listener_;  // The old owner's, for a row that stalls it.
  std::optional<TimedSuspension> stall_;
  std::optional<std::chrono::milliseconds> stalled_for_;
  std::string_view owners_pin_;  // The user PIN of the token's new owner, once there is one.
};

// The old owner's process is looked at once it runs again, or while its listener is still held up:
// it must then find out by itself.
void OldOwner::ExpectKeepsNoLogin() {
  const Handing& handing = GetParam();
  handing.hand_over(*this);
  if (!stall_) {
    old_owner_->EventsUntil(handing.told_by);
    ExpectOldOwnerLoggedOut();
  }

  const Secrets secrets = TakeOver();
  ASSERT_EQ(secrets.all.size(), 2U);
  if (handing.stall.what != Stalled::kListenerUntilLookedAt) EndStall();
  if (stall_) ExpectOldOwnerLoggedOut();
  ExpectOldOwnerShutOut(secrets);
  EndStall();
}

void OldOwner::ExpectOldOwnerShutOut(const Secrets& secrets) {
  if (GetParam().face == Face::kPkcs11) {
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

// One of each kind of hand-over, through each face, for each way of missing its notices. A process
// that is stalled for 2.5 s misses one notice, and the end of C_InitToken may still reach it; one
// that is stalled for longer misses several.
constexpr Stall Wholly(std::chrono::milliseconds length) { return {Stalled::kWholly, length}; }
constexpr Stall Listener(std::chrono::milliseconds length) { return {Stalled::kListener, length}; }
// Each notice then waits for the listener until its time-out, so this takes half a minute.
constexpr Stall kListenerUntilLookedAt = {Stalled::kListenerUntilLookedAt};
constexpr Face kPkcs11 = Face::kPkcs11;
constexpr Face kCsp = Face::kCryptoApi;

const Handing kHandings[] = {
    {"InitToken", OldOwner::InitToken, SLOT_EVENT_INIT_TOKEN_BEGIN},
    {"InitTokenUnderACryptoApiLogin", OldOwner::InitToken, SLOT_EVENT_INIT_TOKEN_BEGIN, kCsp},
    {"RefusedInitToken", OldOwner::RefusedInitToken, SLOT_EVENT_INIT_TOKEN_BEGIN},
    {"InitTokenKilledAfterItsFirstCommand", OldOwner::InitTokenKilledAfterItsFirstCommand,
     SLOT_EVENT_INIT_TOKEN_BEGIN},
    // The removal logs the old owner out as well.
    {"InitTokenPulledAfterItsFirstCommand", OldOwner::InitTokenPulledAfterItsFirstCommand,
     SLOT_EVENT_TOKEN_INSERTED},
    {"InitPin", OldOwner::InitPin, SLOT_EVENT_PIN_CHANGED},
    {"SetPin", OldOwner::SetPin, SLOT_EVENT_PIN_CHANGED},

    {"InitToken", OldOwner::InitToken, 0, kPkcs11, Wholly(5s)},
    {"InitTokenUnderACryptoApiLogin", OldOwner::InitToken, 0, kCsp, Wholly(25s)},
    {"RefusedInitToken", OldOwner::RefusedInitToken, 0, kPkcs11, Wholly(5s)},
    {"RefusedInitTokenUnderACryptoApiLogin", OldOwner::RefusedInitToken, 0, kCsp, Wholly(5s)},
    {"InitPin", OldOwner::InitPin, 0, kPkcs11, Wholly(2500ms)},
    {"InitPinUnderACryptoApiLogin", OldOwner::InitPin, 0, kCsp, Wholly(5s)},
    {"SetPin", OldOwner::SetPin, 0, kPkcs11, Wholly(2500ms)},
    {"SetPinUnderACryptoApiLogin", OldOwner::SetPin, 0, kCsp, Wholly(2500ms)},

    {"InitToken", OldOwner::InitToken, 0, kPkcs11, Listener(5s)},
    {"InitTokenUnderACryptoApiLogin", OldOwner::InitToken, 0, kCsp, Listener(5s)},
    {"RefusedInitToken", OldOwner::RefusedInitToken, 0, kPkcs11, Listener(5s)},
    {"RefusedInitTokenUnderACryptoApiLogin", OldOwner::RefusedInitToken, 0, kCsp, Listener(5s)},
    {"InitPin", OldOwner::InitPin, 0, kPkcs11, Listener(2500ms)},
    {"InitPinUnderACryptoApiLogin", OldOwner::InitPin, 0, kCsp, Listener(2500ms)},
    {"SetPin", OldOwner::SetPin, 0, kPkcs11, Listener(25s)},
    {"SetPinUnderACryptoApiLogin", OldOwner::SetPin, 0, kCsp, Listener(2500ms)},

    {"InitPin", OldOwner::InitPin, 0, kPkcs11, kListenerUntilLookedAt},
    {"InitTokenUnderACryptoApiLogin", OldOwner::InitToken, 0, kCsp, kListenerUntilLookedAt},
};

// The rows that stall in this way. With QX_EVERY_STALL set, each of them for every length, which
// takes a quarter of an hour: for a measurement by hand.
std::vector<Handing> Stalling(Stalled what) {
  std::vector<Handing> rows;
  for (const Handing& row : kHandings) {
    if (row.stall.what != what) continue;
    const bool has_length = what == Stalled::kWholly || what == Stalled::kListener;
    if (!has_length || std::getenv("QX_EVERY_STALL") == nullptr) {
      rows.push_back(row);
      continue;
    }
    for (const std::chrono::milliseconds length : {2500ms, 5000ms, 25000ms}) {
      rows.push_back(row);
      rows.back().stall.length = length;
    }
  }
  return rows;
}

TEST_P(OldOwner, KeepsNoLoginOfAHandedOverToken) { ExpectKeepsNoLogin(); }
INSTANTIATE_TEST_SUITE_P(, OldOwner, testing::ValuesIn(Stalling(Stalled::kNothing)),
                         testing::PrintToStringParamName());

// Stopped whole, as by a debugger.
class StalledOldOwner : public OldOwner {};
TEST_P(StalledOldOwner, KeepsNoLoginOfATokenHandedOverMeanwhile) { ExpectKeepsNoLogin(); }
INSTANTIATE_TEST_SUITE_P(, StalledOldOwner, testing::ValuesIn(Stalling(Stalled::kWholly)),
                         testing::PrintToStringParamName());

// Only its listener held up, and looked at once that runs again.
class DeafOldOwner : public OldOwner {};
TEST_P(DeafOldOwner, KeepsNoLoginOfATokenHandedOverMeanwhile) { ExpectKeepsNoLogin(); }
INSTANTIATE_TEST_SUITE_P(, DeafOldOwner, testing::ValuesIn(Stalling(Stalled::kListener)),
                         testing::PrintToStringParamName());

// Looked at while its listener is still held up.
class StillDeafOldOwner : public OldOwner {};
TEST_P(StillDeafOldOwner, KeepsNoLoginOfATokenHandedOverMeanwhile) { ExpectKeepsNoLogin(); }
INSTANTIATE_TEST_SUITE_P(, StillDeafOldOwner,
                         testing::ValuesIn(Stalling(Stalled::kListenerUntilLookedAt)),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace qx::test
