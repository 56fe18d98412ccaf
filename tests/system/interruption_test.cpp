// Every kind of change to a token, cut short after each of its card commands in turn: by pulling
// the token, and by killing the process that makes it.

#include <array>
#include <deque>

#include "support/child_process.h"
#include "support/csp_test.h"
#include "support/reference_crypto.h"
#include "system/cut_short.h"
#include "system/stocked_token.h"

namespace qx::test {
namespace {

using testing::AnyOf;
using testing::IsSupersetOf;

constexpr Stock kStock;
constexpr size_t kNewKey = 2;
constexpr size_t kLaterKey = 3;
constexpr std::string_view kNewPin = "a new PIN";

Bytes NewCertificate() { return MakeCertificate(TestKey(kStock.container_key), {.serial = 2}); }

// A logged-in application that has looked up all that it needs, so that a change is one call.
struct Application {
  explicit Application(const Pkcs11Client& logged_in) : client(logged_in) {}

  Pkcs11Client client;
  CK_OBJECT_HANDLE private_key = FindPrivateKeyOfPair(client);
  CK_OBJECT_HANDLE note = client.FindOne({{CKA_LABEL, kPublicNote}});
  ContextHandle context = Acquire(kStock.container);
  KeyHandle exchange_key = UserKey(context, AT_KEYEXCHANGE);
};

struct Change {
  const char* name;
  bool (*make)(const Application&);  // True when the call answers success.
};

constexpr std::array kObjectChanges = {
    Change{"CreateObject",
           [](const Application& app) {
             return app.client.TryCreate(DataTemplate("new", std::string(kNoteLength, 'n'))) ==
                    CKR_OK;
           }},
    Change{"LengthenLabelOfPrivateKey",
           [](const Application& app) {
             return app.client.Set(app.private_key, {{CKA_LABEL, std::string(99, 'l')}}) == CKR_OK;
           }},
    Change{
        "OverwriteLongValue",
        [](const Application& app) {
          return app.client.Set(app.note, {{CKA_VALUE, std::string(kNoteLength, 'o')}}) == CKR_OK;
        }},
    Change{"DestroyPrivateKey",
           [](const Application& app) { return app.client.Destroy(app.private_key) == CKR_OK; }},
    Change{
        "ChangePin",
        [](const Application& app) { return app.client.SetPin(sim::kUserPin, kNewPin) == CKR_OK; }},
};

constexpr std::array kKeyChanges = {
    Change{"GeneratePairOverThatOfContainer",
           [](const Application& app) {
             const Attrs member = {{CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul(kStock.container)}};
             return app.client.TryGenerateKeyPair(member + Attrs{{CKA_ENCRYPT, true}},
                                                  member + Attrs{{CKA_DECRYPT, true}}) == CKR_OK;
           }},
    Change{"ImportPrivateKey",
           [](const Application& app) {
             return app.client.TryCreate(PrivateKeyTemplate(TestKey(kNewKey))) == CKR_OK;
           }},
    Change{"ImportPublicKey",
           [](const Application& app) {
             return app.client.TryCreate(PublicKeyTemplate(TestKey(kNewKey))) == CKR_OK;
           }},
};

// These replace members of a container, or a whole container, through CryptoAPI.
constexpr std::array kProviderChanges = {
    Change{"GeneratePair",
           [](const Application& app) {
             return CryptGenKey(app.context, AT_KEYEXCHANGE, 0, KeyHandle().Out()) != FALSE;
           }},
    Change{"StoreCertificate",
           [](const Application& app) {
             return SetKeyParam(app.exchange_key, KP_CERTIFICATE, NewCertificate()) == kOk;
           }},
    Change{"DeleteContainerOfPair",
           [](const Application& app) {
             const std::string name(
                 TextUpToNul(app.client.Get(app.private_key, CKA_VENDOR_CONTAINER_NAME)));
             return TryAcquire(name.c_str(), CRYPT_DELETEKEYSET | CRYPT_SILENT) == kOk;
           }},
};

constexpr std::array kProviderImports = {
    Change{"ImportPair",
           [](const Application& app) {
             return TryImport(app.context, PrivateKeyBlob(TestKey(kNewKey))) == kOk;
           }},
    // The same key again: its key file is written while the old records still name it.
    Change{"ImportSamePair",
           [](const Application& app) {
             return TryImport(app.context, PrivateKeyBlob(TestKey(kStock.container_key))) == kOk;
           }},
};

const Change& ChangeNamed(std::string_view name) {
  for (const auto family : std::initializer_list<std::span<const Change>>{
           kObjectChanges, kKeyChanges, kProviderChanges, kProviderImports}) {
    const auto found = std::ranges::find(family, name, &Change::name);
    if (found != family.end()) return *found;
  }
  throw std::invalid_argument("no such change");
}

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

// Keeps away from the token until it is asked, so that it can be started ahead of its turn.
const ChildRole kWriter("writer", [](const ChildArguments& arguments) {
  Pkcs11Client client;
  ReadLineFromParent();
  ASSERT_EQ(client.p11->C_Initialize(nullptr), CKR_OK);
  client.OpenSession();
  client.Login();
  const Application application(client);
  WriteLineToParent("ready");
  ReadLineFromParent();
  ChangeNamed(arguments[0]).make(application);
});

// Stocks the token of the first test, and keeps a copy of its chip for all.
class StockedTest : public CspTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CspTest::SetUp());
    static const sim::ChipMemory kStockedChip = [this] {
      Login();
      StockToken(*this);
      return token.Snapshot();
    }();
    stocked_chip_ = kStockedChip;
  }

  sim::ChipMemory stocked_chip_;
};

class Interruption : public StockedTest, public testing::WithParamInterface<Change> {
 protected:
  // Makes the change once undisturbed, to learn what it does and how many commands it takes.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StockedTest::SetUp());
    StartOver();
    before_ = ReadContents(*this);
    {
      const Application application(*this);
      token.ClearLog();
      ASSERT_TRUE(GetParam().make(application));
      commands_ = token.Count();
    }
    changes_pin_ = token.Snapshot().pins != stocked_chip_.pins;
    ReplugAndLogIn();
    after_ = ReadContents(*this);
    ASSERT_NE(changes_pin_, after_ != before_);
    std::printf("%zu commands\n", commands_);
  }

  void SweepPulls() {
    for (size_t cut = 0; cut < commands_ && !HasFailure(); ++cut) {
      for (const auto moment : {sim::PullMoment::kAnswerLost, sim::PullMoment::kAnswerDelivered}) {
        SCOPED_TRACE(testing::Message()
                     << "pulled at command " << cut << ", answer "
                     << (moment == sim::PullMoment::kAnswerLost ? "lost" : "in"));
        StartOver();
        const bool succeeded = MakeChangeAndPull(cut, moment);
        const State& state = Examine(token.Snapshot());
        if (succeeded) {
          EXPECT_THAT(state.contents, IsSupersetOf(after_));
          EXPECT_EQ(state.has_new_pin, changes_pin_);
        }
      }
    }
    std::printf("%zu states of the chip\n", examined_.size());
  }

  // This process stays logged in, and keeps alive whatever the writer left in the caches.
  void SweepKills() {
    std::deque<ChildProcess> writers;
    writers.emplace_back(kWriter, ChildArguments{GetParam().name});
    for (size_t cut = 0; cut < commands_ && !HasFailure(); ++cut) {
      SCOPED_TRACE(testing::Message() << "killed at command " << cut);
      writers.emplace_back(kWriter, ChildArguments{GetParam().name});
      StartOver();
      ASSERT_NO_FATAL_FAILURE(KillAtCommand(token, writers.front(), cut));
      writers.pop_front();
      if (changes_pin_) LogInAgain();
      const sim::ChipMemory chip = token.Snapshot();
      const Contents seen = ReadContents(*this);
      const Contents seen_later = ExpectMoreCanBeStored(seen);
      ReplugAndLogIn();
      EXPECT_EQ(ReadContents(*this), seen_later);
      ExpectKeysWork();
      EXPECT_EQ(seen, Examine(chip).contents);
    }
  }

 private:
  struct State {
    sim::ChipMemory chip;
    bool has_new_pin = false;
    Contents contents;
  };

  void StartOver() {
    Replug(stocked_chip_);
    Login();
    const RsaKey key = TestKey(kNewKey);
    token.QueueKey(key.n, key.d);
  }

  bool MakeChangeAndPull(size_t cut, sim::PullMoment moment) {
    const Application application(*this);
    token.Inject({.skip = cut}, sim::Pull(moment));
    const bool succeeded = GetParam().make(application);
    EXPECT_FALSE(token.IsPlugged());
    return succeeded;
  }

  // Plugs the chip in and checks it. Most commands write nothing, so most cuts leave a chip that
  // has been examined already.
  const State& Examine(const sim::ChipMemory& chip) {
    const auto known = std::ranges::find(examined_, chip, &State::chip);
    if (known != examined_.end()) return *known;
    Replug(chip);
    examined_.push_back({chip, LogInWithEitherPin(), ExpectOldOrNew()});
    ExpectMoreCanBeStored(examined_.back().contents);
    ExpectKeysWork();
    return examined_.back();
  }

  // True when it takes the new PIN.
  bool LogInWithEitherPin() {
    if (changes_pin_ && TryLogin(CKU_USER, kNewPin) == CKR_OK) return true;
    Login();
    return false;
  }

  void ReplugAndLogIn() {
    Replug();
    LogInWithEitherPin();
  }

  // The notice of a new PIN, if it went out, has logged this process out already.
  void LogInAgain() {
    p11->C_Logout(session);
    LogInWithEitherPin();
  }

  // Each object is as it was before the change or as it is after it, where "absent" counts too.
  Contents ExpectOldOrNew() {
    const auto describe = [](const Contents& contents, CK_OBJECT_HANDLE object) {
      return contents.contains(object) ? contents.at(object) : "absent";
    };
    Contents now = ReadContents(*this);
    for (const Contents* contents : {&now, &before_}) {
      for (const auto& [object, description] : *contents) {
        EXPECT_THAT(describe(now, object),
                    AnyOf(describe(before_, object), describe(after_, object)))
            << "object " << object;
      }
    }
    return now;
  }

  // What the change left half done must not lead the next one to a record or key file in use.
  Contents ExpectMoreCanBeStored(const Contents& contents) {
    Create(PublicKeyTemplate(TestKey(kLaterKey)));
    Create(DataTemplate("later") + Attrs{{CKA_PRIVATE, true}});
    Contents more = ReadContents(*this);
    EXPECT_THAT(more, IsSupersetOf(contents));
    return more;
  }

  // The container has a certificate, and both halves of either its old pair or its new one.
  void ExpectKeysWork() {
    ExpectAllKeysSign(*this);
    const ContextHandle context = Acquire(kStock.container);
    const KeyHandle key = UserKey(context, AT_KEYEXCHANGE);
    const bool is_new = Export(key, PUBLICKEYBLOB) == PublicKeyBlob(TestKey(kNewKey));
    const RsaKey expected = TestKey(is_new ? kNewKey : kStock.container_key);
    EXPECT_EQ(Export(key, PUBLICKEYBLOB), PublicKeyBlob(expected));
    EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, expected));
    EXPECT_THAT(KeyParam(key, KP_CERTIFICATE),
                AnyOf(MakeCertificate(TestKey(kStock.container_key)), NewCertificate()));
  }

  Contents before_;
  Contents after_;
  bool changes_pin_ = false;
  size_t commands_ = 0;
  std::vector<State> examined_;
};

// Suites run side by side, so each family of changes has two of its own.
using PullDuringObjectChange = Interruption;
using PullDuringKeyChange = Interruption;
using PullDuringProviderChange = Interruption;
using PullDuringProviderImport = Interruption;
using KillDuringObjectChange = Interruption;
using KillDuringKeyChange = Interruption;
using KillDuringProviderChange = Interruption;
using KillDuringProviderImport = Interruption;

TEST_P(PullDuringObjectChange, LosesNothing) { SweepPulls(); }
TEST_P(PullDuringKeyChange, LosesNothing) { SweepPulls(); }
TEST_P(PullDuringProviderChange, LosesNothing) { SweepPulls(); }
TEST_P(PullDuringProviderImport, LosesNothing) { SweepPulls(); }
TEST_P(KillDuringObjectChange, LosesNothing) { SweepKills(); }
TEST_P(KillDuringKeyChange, LosesNothing) { SweepKills(); }
TEST_P(KillDuringProviderChange, LosesNothing) { SweepKills(); }
TEST_P(KillDuringProviderImport, LosesNothing) { SweepKills(); }

using testing::ValuesIn;
const testing::PrintToStringParamName kName;
INSTANTIATE_TEST_SUITE_P(, PullDuringObjectChange, ValuesIn(kObjectChanges), kName);
INSTANTIATE_TEST_SUITE_P(, PullDuringKeyChange, ValuesIn(kKeyChanges), kName);
INSTANTIATE_TEST_SUITE_P(, PullDuringProviderChange, ValuesIn(kProviderChanges), kName);
INSTANTIATE_TEST_SUITE_P(, PullDuringProviderImport, ValuesIn(kProviderImports), kName);
INSTANTIATE_TEST_SUITE_P(, KillDuringObjectChange, ValuesIn(kObjectChanges), kName);
INSTANTIATE_TEST_SUITE_P(, KillDuringKeyChange, ValuesIn(kKeyChanges), kName);
INSTANTIATE_TEST_SUITE_P(, KillDuringProviderChange, ValuesIn(kProviderChanges), kName);
INSTANTIATE_TEST_SUITE_P(, KillDuringProviderImport, ValuesIn(kProviderImports), kName);

// C_InitToken on the stocked token, cut short after each of its commands in turn. Whatever it left,
// C_InitToken once more must succeed and leave nothing private of the stock.
class InitTokenInterruption : public StockedTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StockedTest::SetUp());
    StartOver();
    token.ClearLog();
    ASSERT_EQ(InitToken(*this), CKR_OK);
    commands_ = token.Count();
    std::printf("%zu commands\n", commands_);
  }

  // No session is open, but the token's caches are.
  void StartOver() {
    Replug(stocked_chip_);
    CloseAllSessions();
  }

  void ExpectInitTokenCompletes() {
    CloseAllSessions();
    ASSERT_EQ(InitToken(*this), CKR_OK);
    ExpectNothingPrivateLeft(stocked_chip_, token.Snapshot());
    OpenSession();
    ASSERT_EQ(TryLogin(CKU_USER, kDefaultUserPin), CKR_OK);
    EXPECT_THAT(Find(), testing::IsEmpty());
    EXPECT_TRUE(AsText(TokenInfo().label).starts_with(kNewLabel));
  }

  // What a session shows under the old user PIN or, failing that, the default one.
  Contents ReadWithEitherPin() {
    OpenSession();
    if (TryLogin(CKU_USER, sim::kUserPin) != CKR_OK) {
      EXPECT_EQ(TryLogin(CKU_USER, kDefaultUserPin), CKR_OK);
    }
    Contents contents = ReadContents(*this);
    CloseAllSessions();
    return contents;
  }

  size_t commands_ = 0;
};

using PullDuringInitToken = InitTokenInterruption;
using KillDuringInitToken = InitTokenInterruption;

TEST_F(PullDuringInitToken, LeavesATokenThatItWipesWhenRepeated) {
  for (size_t cut = 0; cut < commands_ && !HasFailure(); ++cut) {
    for (const auto moment : {sim::PullMoment::kAnswerLost, sim::PullMoment::kAnswerDelivered}) {
      SCOPED_TRACE(testing::Message() << "pulled at command " << cut << ", answer "
                                      << (moment == sim::PullMoment::kAnswerLost ? "lost" : "in"));
      StartOver();
      token.Inject({.skip = cut}, sim::Pull(moment));
      static_cast<void>(InitToken(*this));
      EXPECT_FALSE(token.IsPlugged());
      Replug();
      ExpectInitTokenCompletes();
    }
  }
}

// Here the token keeps its power, and this process the caches that the other one wrote.
TEST_F(KillDuringInitToken, LeavesATokenThatItWipesWhenRepeated) {
  std::deque<ChildProcess> initialisers;
  initialisers.emplace_back(kInitialiser);
  for (size_t cut = 0; cut < commands_ && !HasFailure(); ++cut) {
    SCOPED_TRACE(testing::Message() << "killed at command " << cut);
    initialisers.emplace_back(kInitialiser);
    StartOver();
    ASSERT_NO_FATAL_FAILURE(KillAtCommand(token, initialisers.front(), cut));
    initialisers.pop_front();
    const sim::ChipMemory chip = token.Snapshot();
    const Contents seen = ReadWithEitherPin();
    ExpectInitTokenCompletes();
    Replug(chip);
    EXPECT_EQ(ReadWithEitherPin(), seen) << "the caches did not show what the card held";
  }
}

}  // namespace
}  // namespace qx::test
