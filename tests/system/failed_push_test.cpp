// Changes that one process of a pair makes while its pushes to the other logon session's copies of
// the shared memory fail, and what the process of the other session makes of them. The writer's
// session lists fail for a while, which leaves nothing else amiss (unlisted_sessions.h).
// remote_desktop.sh runs this program.

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/edition_profile.h"
#include "platform/file_mapping.h"
#include "platform/shared_block.h"
#include "simulator/hid_token.h"
#include "simulator/windows/announcements.h"
#include "support/session_peer.h"
#include "support/unlisted_sessions.h"

namespace qx::test {
namespace {

using testing::ElementsAreArray;
using testing::IsEmpty;

// Within this the mender has pushed again, and the other session shows a change.
constexpr DWORD kMendedMs = 2000;
constexpr DWORD kShownMs = 3000;
constexpr DWORD kLoggedOutMs = 2000;

// Of the token in slot 1 that the test plugs in, and of the channel.
constexpr std::string_view kLedger = "_1_3";
constexpr std::array<std::string_view, 4> kCaches = {"_1_0", "_1_1", "_1_2", kLedger};
constexpr std::string_view kChannel = "_process_notify";

// Whether the two sessions' copies of a block have the same sequence, as their writers leave them.
bool CopiesAlike(std::string_view block) {
  std::vector<uint32_t> sequences;
  for (const uint32_t session : {kConsoleSession, kRemoteSession}) {
    const auto copy = FileMapping::Open("Session\\" + std::to_string(session) + '\\' +
                                        kEdition.guid + std::string(block) + "_shm");
    if (!copy) return false;
    sequences.push_back(ByteReader(copy->View()).Read<SharedBlockHeader>().sequence);
  }
  return sequences[0] == sequences[1];
}

// The token's private data objects, as "label=value", in order.
std::vector<std::string> Notes(SessionPeer& peer) {
  return peer.Run([](Pkcs11Client& client) {
    std::vector<std::string> notes;
    for (const CK_OBJECT_HANDLE note : client.Find({{CKA_CLASS, CKO_DATA}})) {
      notes.push_back(std::string(AsText(client.Get(note, CKA_LABEL))) + '=' +
                      std::string(AsText(client.Get(note, CKA_VALUE))));
    }
    std::ranges::sort(notes);
    return notes;
  });
}

CK_RV AddNote(SessionPeer& peer, const std::string& label, const std::string& value = "value") {
  return peer.Run(
      [](Pkcs11Client& client, const std::string& name, const std::string& text) {
        return client.TryCreate(DataTemplate(name, text) + Attrs{{CKA_PRIVATE, true}});
      },
      label, value);
}

// A change of the token that the writer makes, and all the notes that the token holds then.
struct CardCase {
  const char* name;
  void (*prepare)(SessionPeer& writer);
  CK_RV (*change)(SessionPeer& writer);
  std::vector<std::string> notes;
};

void PrintTo(const CardCase& which, std::ostream* out) { *out << which.name; }

const std::array kCardCases = {
    CardCase{"AValueChanged",
             [](SessionPeer& writer) { ASSERT_EQ(AddNote(writer, "kept", "old"), CKR_OK); },
             [](SessionPeer& writer) {
               return writer.Run([](Pkcs11Client& client) {
                 return client.Set(client.FindOne({{CKA_LABEL, "kept"}}), {{CKA_VALUE, "new"}});
               });
             },
             {"kept=new"}},
    CardCase{"AnObjectDestroyed",
             [](SessionPeer& writer) { ASSERT_EQ(AddNote(writer, "doomed"), CKR_OK); },
             [](SessionPeer& writer) {
               return writer.Run([](Pkcs11Client& client) {
                 return client.Destroy(client.FindOne({{CKA_LABEL, "doomed"}}));
               });
             },
             {}},
    CardCase{"AnObjectCreated",
             [](SessionPeer& /*writer*/) {},
             [](SessionPeer& writer) { return AddNote(writer, "created"); },
             {"created=value"}},
};

// The writer and the reader, each logged in, in the two sessions.
class Pair {
 public:
  explicit Pair(Desktop writer_desktop) : writer(writer_desktop), other(OtherThan(writer_desktop)) {
    for (SessionPeer* peer : {&writer, &other}) {
      peer->Run([](Pkcs11Client& client) { client.Login(); });
    }
  }

  SessionPeer writer;
  SessionPeer other;
  UnlistedSessions failing{writer.Process().Pid()};
};

template <typename Case>
std::string TestNameOf(const testing::TestParamInfo<std::tuple<Case, Desktop>>& info) {
  const auto& [which, writer] = info.param;
  return std::string(which.name) +
         (writer == Desktop::kConsole ? "_FromTheConsole" : "_FromRemote");
}

const auto kEachCardCaseFromEither = testing::Combine(
    testing::ValuesIn(kCardCases), testing::Values(Desktop::kConsole, Desktop::kRemote));

class CardChangesThroughAFailedPush : public testing::TestWithParam<std::tuple<CardCase, Desktop>> {
 protected:
  CardChangesThroughAFailedPush() { token_.Plug(); }

  [[nodiscard]] static const CardCase& Case() { return std::get<0>(GetParam()); }

  // The pair for the case, each of whom has read the token before the change. It ends before the
  // token is read by a new generation.
  Pair& StartPair() {
    Pair& pair = pair_.emplace(std::get<1>(GetParam()));
    Case().prepare(pair.writer);
    EXPECT_EQ(Notes(pair.other), Notes(pair.writer));
    return pair;
  }

  // The ledger is cleared everywhere, the card written, and the rest pushed nowhere.
  void FailPushesFromTheFirstCardWrite(const Pair& pair) {
    token_.Inject({.ins = sim::Ins::kUpdateBinary},
                  sim::AlterAnswer([&](Bytes& /*answer*/) { pair.failing.Begin(); }));
  }

  static std::vector<std::string> WithTheOthersNote(std::vector<std::string> notes) {
    notes.emplace_back("other's=value");
    std::ranges::sort(notes);
    return notes;
  }

  // What a process of a new generation, which reads the card itself, finds on it.
  std::vector<std::string> NotesOnTheCard() {
    pair_.reset();
    SessionPeer fresh(Desktop::kConsole);
    fresh.Run([](Pkcs11Client& client) { client.Login(); });
    return Notes(fresh);
  }

  sim::HidToken token_;
  std::optional<Pair> pair_;
};

TEST_P(CardChangesThroughAFailedPush, ReachTheOtherSessionAndSurviveItsNextWrite) {
  Pair& pair = StartPair();
  FailPushesFromTheFirstCardWrite(pair);
  ASSERT_EQ(Case().change(pair.writer), CKR_OK);
  EXPECT_FALSE(CopiesAlike(kLedger)) << "the push should have failed";
  pair.failing.End();
  EXPECT_GT(pair.failing.TakeFailures(), 0U);

  // Before the other session reads anything, which would bring its copies up itself: the other
  // session found the ledger cleared before the card write, and would read the card anyway.
  EXPECT_TRUE(WaitUntil([] { return std::ranges::all_of(kCaches, CopiesAlike); }, kMendedMs))
      << "the mender should have pushed the caches again";
  EXPECT_TRUE(WaitUntil([&] { return Notes(pair.other) == Case().notes; }, kShownMs));
  ASSERT_EQ(AddNote(pair.other, "other's"), CKR_OK);
  const std::vector<std::string> expected = WithTheOthersNote(Case().notes);
  EXPECT_THAT(Notes(pair.writer), ElementsAreArray(expected));
  EXPECT_THAT(NotesOnTheCard(), ElementsAreArray(expected));
}

// Nothing could make up for a ledger that vouches for images of what the card no longer holds.
TEST_P(CardChangesThroughAFailedPush, FailBeforeTheCardWhereTheOtherSessionCannotBeReached) {
  Pair& pair = StartPair();
  const std::vector<std::string> before = Notes(pair.writer);
  pair.failing.Begin();
  token_.ClearLog();
  EXPECT_EQ(Case().change(pair.writer), CKR_FUNCTION_FAILED);
  EXPECT_EQ(token_.Count(sim::Ins::kUpdateBinary), 0U);
  pair.failing.End();

  EXPECT_EQ(Notes(pair.writer), before);
  EXPECT_EQ(Notes(pair.other), before);
  EXPECT_EQ(Case().change(pair.writer), CKR_OK) << "once the sessions can be listed again";
  EXPECT_THAT(NotesOnTheCard(), ElementsAreArray(Case().notes));
}

INSTANTIATE_TEST_SUITE_P(, CardChangesThroughAFailedPush, kEachCardCaseFromEither,
                         TestNameOf<CardCase>);

// The same, where the writer's pushes go on failing, so that its mender cannot help: the other
// session finds the ledger that the writer cleared before the card write, and reads the card.
using CardChangesThroughPushesThatGoOnFailing = CardChangesThroughAFailedPush;

TEST_P(CardChangesThroughPushesThatGoOnFailing, AreSeenAndKeptByTheOtherSessionAllTheSame) {
  Pair& pair = StartPair();
  FailPushesFromTheFirstCardWrite(pair);
  ASSERT_EQ(Case().change(pair.writer), CKR_OK);
  EXPECT_THAT(Notes(pair.other), ElementsAreArray(Case().notes));
  ASSERT_EQ(AddNote(pair.other, "other's"), CKR_OK);
  EXPECT_GT(pair.failing.TakeFailures(), 0U) << "the pushes should have failed";
  EXPECT_THAT(NotesOnTheCard(), ElementsAreArray(WithTheOthersNote(Case().notes)));
}

INSTANTIATE_TEST_SUITE_P(, CardChangesThroughPushesThatGoOnFailing, kEachCardCaseFromEither,
                         TestNameOf<CardCase>);

// The writer is told of no session but its own, so its pushes miss the other session without its
// knowing, and nobody makes up for them. The other session's first write finds the newer ledger
// before it touches the card, and catches up.
using CardChangesThatMissTheOtherSessionUnknown = CardChangesThroughAFailedPush;

TEST_P(CardChangesThatMissTheOtherSessionUnknown, AreNeverUndoneByTheOtherSessionsWrite) {
  Pair& pair = StartPair();
  pair.failing.BeginHiding();
  ASSERT_EQ(Case().change(pair.writer), CKR_OK);
  pair.failing.End();
  EXPECT_GT(pair.failing.TakeFailures(), 0U);

  token_.ClearLog();
  EXPECT_EQ(AddNote(pair.other, "other's"), CKR_DEVICE_ERROR);
  EXPECT_EQ(token_.Count(sim::Ins::kUpdateBinary), 0U);
  EXPECT_EQ(AddNote(pair.other, "other's"), CKR_OK);
  const std::vector<std::string> expected = WithTheOthersNote(Case().notes);
  EXPECT_THAT(Notes(pair.other), ElementsAreArray(expected));
  EXPECT_THAT(NotesOnTheCard(), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(, CardChangesThatMissTheOtherSessionUnknown, kEachCardCaseFromEither,
                         TestNameOf<CardCase>);

// A change after which no other process stays logged in, with the pushes of its notices failing.
// The windows of failure are set by the card commands that the change sends.
struct LogoutCase {
  const char* name;
  void (*prepare)(Pair& pair);
  CK_RV (*change)(SessionPeer& writer, sim::HidToken& token, const UnlistedSessions& failing);
};

void PrintTo(const LogoutCase& which, std::ostream* out) { *out << which.name; }

CK_STATE StateOf(SessionPeer& peer) {
  return peer.Run([](Pkcs11Client& client) { return client.State(); });
}

constexpr std::string_view kInterimPin = "interim PIN";

// The first change clears the header's "PIN to be changed", so that the second writes the card
// only with the PIN, before its notice. Then `last_sender` creates a note, so that the channel's
// last message is not a PIN change already.
void PrepareSecondPinChange(Pair& pair, SessionPeer& last_sender) {
  ASSERT_EQ(pair.writer.Run(
                [](Pkcs11Client& client) { return client.SetPin(sim::kUserPin, kInterimPin); }),
            CKR_OK);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(pair.other) == CKS_RW_PUBLIC_SESSION; }));
  ASSERT_EQ(
      pair.other.Run([](Pkcs11Client& client) { return client.TryLogin(CKU_USER, kInterimPin); }),
      CKR_OK);
  ASSERT_EQ(last_sender.CreateNote(), CKR_OK);
  (&last_sender == &pair.writer ? pair.other : pair.writer)
      .EventsUntil(SLOT_EVENT_CREATE_SUCCEEDED);
}

CK_RV ChangeTheInterimPin(SessionPeer& writer, sim::HidToken& token,
                          const UnlistedSessions& failing) {
  token.Inject({.ins = sim::Ins::kChangeReferenceData},
               sim::AlterAnswer([&](Bytes& /*answer*/) { failing.Begin(); }));
  return writer.Run([](Pkcs11Client& client) { return client.SetPin(kInterimPin, "a new PIN"); });
}

const std::array kLogoutCases = {
    // Its first notice goes before any card command, the second after the card has been written.
    LogoutCase{"InitToken", [](Pair& /*pair*/) {},
               [](SessionPeer& writer, sim::HidToken& token, const UnlistedSessions& failing) {
                 writer.Run([](Pkcs11Client& client) {
                   ASSERT_EQ(client.p11->C_CloseAllSessions(client.slot), CKR_OK);
                 });
                 token.Inject({}, sim::AlterAnswer([&](Bytes& /*answer*/) { failing.End(); }));
                 token.Inject({.ins = sim::Ins::kUpdateBinary},
                              sim::AlterAnswer([&](Bytes& /*answer*/) { failing.Begin(); }));
                 failing.Begin();
                 return writer.Run([](Pkcs11Client& client) {
                   return client.p11->C_InitToken(client.slot, In(sim::kSoPin), sim::kSoPin.size(),
                                                  In("Renewed"));
                 });
               }},
    // The writer sent the channel's last message before the change.
    LogoutCase{"PinChange", [](Pair& pair) { PrepareSecondPinChange(pair, pair.writer); },
               ChangeTheInterimPin},
    // The other process sent it, and its own listener never heard it.
    LogoutCase{"PinChangeAfterTheOthersNotice",
               [](Pair& pair) { PrepareSecondPinChange(pair, pair.other); }, ChangeTheInterimPin},
};

class LogoutsThroughAFailedPush : public testing::TestWithParam<std::tuple<LogoutCase, Desktop>> {
 protected:
  LogoutsThroughAFailedPush() { token_.Plug(); }

  sim::HidToken token_;
};

TEST_P(LogoutsThroughAFailedPush, ReachTheOtherSession) {
  const auto& [which, where] = GetParam();
  Pair pair(where);
  which.prepare(pair);
  ASSERT_EQ(StateOf(pair.other), CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(which.change(pair.writer, token_, pair.failing), CKR_OK);
  pair.failing.End();
  // The listener of the other session may have brought its copy up already.
  EXPECT_GT(pair.failing.TakeFailures(), 0U) << "some push should have failed";
  EXPECT_TRUE(
      WaitUntil([&] { return StateOf(pair.other) == CKS_RW_PUBLIC_SESSION; }, kLoggedOutMs));
  EXPECT_THAT(pair.other.Run([](Pkcs11Client& client) {
    return client.Find({{CKA_PRIVATE, true}});
  }),
              IsEmpty())
      << "it reads none of the new owner's secrets";
}

INSTANTIATE_TEST_SUITE_P(, LogoutsThroughAFailedPush,
                         testing::Combine(testing::ValuesIn(kLogoutCases),
                                          testing::Values(Desktop::kConsole, Desktop::kRemote)),
                         TestNameOf<LogoutCase>);

using ArrivalThroughAFailedPush = testing::TestWithParam<Desktop>;

// The watcher's pushes of the slot table and of the notice miss the other session and go on
// failing, so that its mender cannot help: the other process brings both up from the watcher's
// copies when it is woken.
TEST_P(ArrivalThroughAFailedPush, IsSeenByTheOtherSessionAtItsNotice) {
  sim::HidToken token;
  token.Plug();
  SessionPeer watcher(GetParam());
  ASSERT_TRUE(WaitUntil([&] { return sim::WatcherPid() == watcher.Process().Pid(); }));
  SessionPeer other(OtherThan(GetParam()));
  token.Unplug();
  other.EventsUntil(SLOT_EVENT_TOKEN_REMOVED);
  const UnlistedSessions failing(watcher.Process().Pid());
  failing.Begin();
  token.Plug();
  EXPECT_THAT(other.EventsUntil(SLOT_EVENT_TOKEN_INSERTED),
              testing::Contains(Event{SLOT_EVENT_TOKEN_INSERTED}));
  EXPECT_THAT(other.Run([](Pkcs11Client& client) { return client.SlotsWithToken(); }),
              ElementsAreArray({CK_SLOT_ID{1}}));
  EXPECT_GT(failing.TakeFailures(), 0U) << "the watcher's pushes should have failed";
  failing.End();
}

INSTANTIATE_TEST_SUITE_P(, ArrivalThroughAFailedPush,
                         testing::Values(Desktop::kConsole, Desktop::kRemote), DesktopTestName);

using RegistrationThroughAFailedPush = testing::TestWithParam<Desktop>;

// The late process of one session never gets through to the other's copy of the channel's table,
// which a process that starts in the other session then writes.
TEST_P(RegistrationThroughAFailedPush, StillHearsAPinChangeAfterTheOtherSessionWroteTheTable) {
  sim::HidToken token;
  token.Plug();
  const Desktop late_desktop = GetParam();
  const Desktop other = OtherThan(late_desktop);
  SessionPeer writer(other);
  SessionPeer neighbour(late_desktop);  // So that the late one joins copies that exist.
  SessionPeer late(late_desktop, {{kUnlistedSessionsVariable, "1"}});
  late.Run([](Pkcs11Client& client) { client.Login(); });
  EXPECT_FALSE(CopiesAlike(kChannel)) << "the registration's push should have failed";
  const SessionPeer joiner(other);

  ASSERT_EQ(writer.Run([](Pkcs11Client& client) {
    client.Login();
    return client.SetPin(sim::kUserPin, "a new PIN");
  }),
            CKR_OK);
  EXPECT_THAT(late.EventsUntil(SLOT_EVENT_PIN_CHANGED),
              testing::Contains(Event{SLOT_EVENT_PIN_CHANGED}));
  EXPECT_EQ(late.Run([](Pkcs11Client& client) { return client.State(); }), CKS_RW_PUBLIC_SESSION);
}

INSTANTIATE_TEST_SUITE_P(, RegistrationThroughAFailedPush,
                         testing::Values(Desktop::kConsole, Desktop::kRemote), DesktopTestName);

}  // namespace
}  // namespace qx::test
