// The module in two processes on one token: one in the console, one used over remote desktop, each
// with its own copies of the shared memory. They must keep each other waiting, hear each other, see
// each other's changes and leave each other's state alone, just as two processes of the console do.
// remote_desktop.sh runs this program.

#include <gmock/gmock.h>

#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/edition_profile.h"
#include "platform/named_mutex.h"
#include "platform/shared_block.h"
#include "platform/terminal_services.h"
#include "simulator/hid_token.h"
#include "simulator/windows/announcements.h"
#include "support/session_peer.h"
#include "support/slot_hold.h"

namespace qx::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

// The locks of the token that a long call holds, and all of which the creation of an object takes.
enum class Lock { kSlot, kDevice, kNoticeChannel };

// The text goes into the scoped trace, so a failure tells which lock was held. The empty string
// after the switch serves only a value that is no enumerator.
const char* NameOf(Lock lock) {
  switch (lock) {
    case Lock::kSlot:
      return "the slot's mutex";
    case Lock::kDevice:
      return "the device's mutex";
    case Lock::kNoticeChannel:
      return "the lock of the notices' shared block";
  }
  return "";
}

// One of them, held from outside the module.
class Hold {
 public:
  // Takes just the one lock that is asked for and leaves the other two members empty. The lock
  // stays taken for as long as the object lives, so destroying it is how the holder lets go.
  Hold(Lock lock, const std::string& device_path) {
    // The wait is bounded, so a lock that cannot be had shows up as a failed expectation and not
    // as a hang.
    constexpr WaitLimit kLimit = {.timeout_ms = kPatienceMs};
    switch (lock) {
      case Lock::kSlot:
        slot_.emplace(1);
        return;
      case Lock::kDevice:
        // The mutex is made from the device path, so the path must be that of the very token the
        // waiting process will use.
        device_.Adopt(CreateDeviceMutex(device_path));
        EXPECT_EQ(device_.Lock(kLimit), PlatformResult::kOk);
        return;
      case Lock::kNoticeChannel:
        EXPECT_EQ(channel_.Open(std::string(kEdition.guid) + "_process_notify", false),
                  PlatformResult::kOk);
        EXPECT_EQ(channel_.Lock(kLimit), PlatformResult::kOk);
        return;
    }
  }

 private:
  // Optional because a SlotHold is built only in the slot case; a plain member would be
  // constructed for the other two locks as well.
  std::optional<SlotHold> slot_;
  NamedMutex device_;
  SharedBlock channel_;
};

// What a peer holds between two calls.
std::optional<Hold>& HeldHere() {
  // The lambdas given to Run capture nothing, so a lock taken in one call has to stay in a static
  // of the process that runs them, where a later call can find and release it.
  static std::optional<Hold> held;
  return held;
}

// The token is plugged in before a test body creates its peers, and it outlives them, since they
// are locals of that body.
class RemoteDesktop : public testing::Test {
 protected:
  RemoteDesktop() { token_.Plug(); }

  sim::HidToken token_;
};

// Three locks in two directions make six rounds with the same two processes, so every round has to
// release its lock before the next begins.
TEST_F(RemoteDesktop, ALockThatOneSessionHoldsKeepsTheOtherWaiting) {
  SessionPeer console(Desktop::kConsole);
  SessionPeer remote(Desktop::kRemote);
  for (const Lock lock : {Lock::kSlot, Lock::kDevice, Lock::kNoticeChannel}) {
    for (const auto& [holder, waiter] :
         {std::pair(&console, &remote), std::pair(&remote, &console)}) {
      SCOPED_TRACE(testing::Message() << NameOf(lock) << " held " << NameOf(holder->desktop));
      holder->Run([](Pkcs11Client& /*client*/, Lock what,
                     const std::string& path) { HeldHere().emplace(what, path); },
                  lock, token_.Path());
      // The creation blocks while the lock is held, so it runs on a thread of its own and leaves
      // this one free to release the lock. The init-capture copies the pointer out of the loop's
      // binding.
      std::future<CK_RV> creation =
          std::async(std::launch::async, [peer = waiter] { return peer->CreateNote(); });
      // A timeout here only shows that the creation is still pending; the result read after the
      // release shows that the lock was what it waited for.
      EXPECT_EQ(creation.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
      // The release must come before get(), which otherwise would wait on a creation that this
      // thread itself is holding back.
      holder->Run([](Pkcs11Client& /*client*/) { HeldHere().reset(); });
      EXPECT_EQ(creation.get(), CKR_OK);
    }
  }
}

TEST_F(RemoteDesktop, WhicheverStartsSecondJoinsTheFirstAndEachHearsTheOther) {
  for (const auto& [started, joining] : {std::pair(Desktop::kConsole, Desktop::kRemote),
                                         std::pair(Desktop::kRemote, Desktop::kConsole)}) {
    SCOPED_TRACE(testing::Message()
                 << "starting " << NameOf(started) << ", then " << NameOf(joining));
    SessionPeer first(started);
    // The login comes before the second process starts, so that there is a state which its start
    // could disturb; it is checked at the end.
    first.Run([](Pkcs11Client& client) { client.Login(); });
    SessionPeer second(joining);

    for (const auto& [sender, receiver] :
         {std::pair(&first, &second), std::pair(&second, &first)}) {
      EXPECT_EQ(sender->CreateNote(), CKR_OK);
      EXPECT_THAT(receiver->EventsUntil(SLOT_EVENT_CREATE_SUCCEEDED),
                  testing::AllOf(Contains(Event{SLOT_EVENT_CREATE_SUCCEEDED, CKO_DATA}),
                                 Not(Contains(Event{SLOT_EVENT_TOKEN_REMOVED}))));
    }
    // Had the second taken itself for the first process, it would have reset the slot table, and
    // with it the token's generation: the first would have seen its token go, and its login too.
    EXPECT_EQ(first.Run([](Pkcs11Client& client) { return client.State(); }),
              CKS_RW_USER_FUNCTIONS);
  }
}

// What one process of the pair does, and what the other then sees. The first watches the bus.
struct Case {
  // The name becomes part of the test's name, so it may hold only letters, digits and underscores.
  // The run member is a plain function pointer, which is why the cases are lambdas without
  // captures.
  const char* name;
  void (*run)(sim::HidToken& token, SessionPeer& actor, SessionPeer& other);
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& which, std::ostream* out) { *out << which.name; }

// Must differ from sim::kUserPin, since a case expects the old PIN to be refused after the change.
constexpr std::string_view kNewPin = "a new PIN";
constexpr size_t kNotesEach = 15;

// A token label is a fixed field padded with blanks and has no terminator. For "Demo" the last
// non-blank is at index 3, so four characters are kept; for an all-blank label npos + 1 wraps to 0
// and the result is empty.
std::string LabelOf(SessionPeer& peer) {
  return peer.Run([](Pkcs11Client& client) {
    const std::string_view label = AsText(client.TokenInfo().label);
    return std::string(label.substr(0, label.find_last_not_of(' ') + 1));
  });
}

Handles FindNotes(SessionPeer& peer) {
  return peer.Run([](Pkcs11Client& client) { return client.Find({{CKA_CLASS, CKO_DATA}}); });
}

std::vector<CK_SLOT_ID> SlotsWithToken(SessionPeer& peer) {
  return peer.Run([](Pkcs11Client& client) { return client.SlotsWithToken(); });
}

const std::array kCases = {
    Case{"AnObjectIsFoundAndDestroyedByTheOther",
         [](sim::HidToken& /*token*/, SessionPeer& actor, SessionPeer& other) {
           const CK_OBJECT_HANDLE note =
               actor.Run([](Pkcs11Client& client) { return client.Create(DataTemplate("note")); });
           // The handle's value itself must agree in both processes, as the next step destroys the
           // object through the number that the actor was given.
           EXPECT_THAT(FindNotes(other), ElementsAre(note));
           EXPECT_EQ(other.Run([](Pkcs11Client& client,
                                  CK_OBJECT_HANDLE object) { return client.Destroy(object); },
                               note),
                     CKR_OK);
           EXPECT_THAT(FindNotes(actor), IsEmpty());
         }},
    Case{"ALabelAndAPinChangeCross",
         [](sim::HidToken& /*token*/, SessionPeer& actor, SessionPeer& other) {
           // A failed ASSERT leaves only this lambda, which is enough to avoid waiting below for
           // an event that would not come.
           ASSERT_EQ(actor.Run([](Pkcs11Client& client) {
             return client.vendor->V_AruZezadAzeru(client.slot, 1, 2, 3, "Renamed");
           }),
                     CKR_OK);
           // The event is awaited before the label is read, because the change reaches the other
           // process through a notice and not with the actor's return.
           other.EventsUntil(SLOT_EVENT_LABEL_CHANGED);
           EXPECT_EQ(LabelOf(other), "Renamed");

           EXPECT_EQ(actor.Run([](Pkcs11Client& client) {
             client.Login();
             return client.SetPin(sim::kUserPin, kNewPin);
           }),
                     CKR_OK);
           other.EventsUntil(SLOT_EVENT_PIN_CHANGED);
           // The old PIN is tried first: after a successful login a further attempt would no
           // longer test the PIN.
           EXPECT_EQ(other.Run([](Pkcs11Client& client) {
             return client.TryLogin(CKU_USER, sim::kUserPin);
           }),
                     CKR_PIN_INCORRECT);
           EXPECT_EQ(
               other.Run([](Pkcs11Client& client) { return client.TryLogin(CKU_USER, kNewPin); }),
               CKR_OK);
         }},
    Case{"AFormattedTokenShowsFormattedAndThenHoldsTheObjectsOfBoth",
         [](sim::HidToken& /*token*/, SessionPeer& actor, SessionPeer& other) {
           ASSERT_EQ(actor.Run([](Pkcs11Client& client) {
             EXPECT_EQ(client.p11->C_CloseAllSessions(client.slot), CKR_OK);
             return client.vendor->AuxFormatToken(client.slot, &kFreshFormat);
           }),
                     CKR_OK);
           other.EventsUntil(SLOT_EVENT_FORMAT_SUCCEEDED);
           EXPECT_EQ(LabelOf(other), "Fresh");

           for (SessionPeer* peer : {&actor, &other}) {
             peer->Run([](Pkcs11Client& client) {
               // The actor closed its sessions before formatting, so it needs a new one before it
               // can create anything.
               client.OpenSession();
               client.Create(DataTemplate("note"));
             });
           }
           for (SessionPeer* peer : {&actor, &other}) EXPECT_EQ(FindNotes(*peer).size(), 2U);
         }},
    Case{"APulledAndPluggedTokenIsReportedToBoth",
         [](sim::HidToken& token, SessionPeer& actor, SessionPeer& other) {
           token.Unplug();
           for (SessionPeer* peer : {&actor, &other}) {
             peer->EventsUntil(SLOT_EVENT_TOKEN_REMOVED);
             EXPECT_THAT(SlotsWithToken(*peer), IsEmpty());
           }
           token.Plug();
           for (SessionPeer* peer : {&actor, &other}) {
             peer->EventsUntil(SLOT_EVENT_TOKEN_INSERTED);
             // The token must come back in slot 1 and with its label readable, not merely be
             // announced.
             EXPECT_THAT(SlotsWithToken(*peer), ElementsAre(1));
             EXPECT_EQ(LabelOf(*peer), "Demo");
           }
         }},
    Case{"ObjectsCreatedByBothAtOnceAreAllSeenByBoth",
         [](sim::HidToken& /*token*/, SessionPeer& actor, SessionPeer& other) {
           std::vector<std::future<void>> creations;
           for (SessionPeer* peer : {&actor, &other}) {
             // Run returns only when the peer is done, so each peer gets its own thread; called in
             // turn, the two series would not overlap.
             creations.push_back(std::async(std::launch::async, [peer] {
               peer->Run([](Pkcs11Client& client) {
                 for (size_t note = 0; note < kNotesEach; ++note) {
                   client.Create(DataTemplate("note " + std::to_string(note)));
                 }
               });
             }));
           }
           // Both series must be complete before anyone counts; each peer then has to find 2 * 15
           // = 30 notes, and a creation lost to the other's would leave fewer.
           for (std::future<void>& creation : creations) creation.get();
           for (SessionPeer* peer : {&actor, &other}) {
             EXPECT_EQ(FindNotes(*peer).size(), 2 * kNotesEach);
           }
         }},
    // The new watcher goes on from the table that the old one left in its own session's copy.
    Case{"TheOtherTakesOverFromAWatcherThatLeaves",
         [](sim::HidToken& token, SessionPeer& actor, SessionPeer& other) {
           token.Unplug();
           other.EventsUntil(SLOT_EVENT_TOKEN_REMOVED);
           // The actor is the watcher at this point, so its exit leaves the bus unwatched until
           // the other process takes over, which the next line awaits before the token is plugged
           // in again.
           EXPECT_EQ(actor.Process().Wait(), 0U);
           ASSERT_TRUE(WaitUntil([&] { return sim::WatcherPid() == other.Process().Pid(); }));
           token.Plug();
           // The match is exact: the earlier removal was already consumed above, so one arrival
           // and nothing else may follow. A removal told twice would fail here.
           EXPECT_THAT(other.EventsUntil(SLOT_EVENT_TOKEN_INSERTED),
                       ElementsAre(Event{SLOT_EVENT_TOKEN_INSERTED}));
           token.Unplug();
           EXPECT_THAT(other.EventsUntil(SLOT_EVENT_TOKEN_REMOVED),
                       ElementsAre(Event{SLOT_EVENT_TOKEN_REMOVED}));
           EXPECT_THAT(SlotsWithToken(other), IsEmpty());
         }},
};

class TwoSessions : public testing::TestWithParam<std::tuple<Case, Desktop>> {
 protected:
  TwoSessions() { token_.Plug(); }

  sim::HidToken token_;
};

TEST_P(TwoSessions, EachSeesWhatTheOtherDoes) {
  const auto& [which, where] = GetParam();
  SessionPeer actor(where);
  // The actor must be the watcher before the other process starts, or the other might take that
  // part, and the case about a watcher that leaves would test nothing.
  ASSERT_TRUE(WaitUntil([&] { return sim::WatcherPid() == actor.Process().Pid(); }));
  SessionPeer other(OtherThan(where));
  which.run(token_, actor, other);
}

// The suffix keeps the names apart, since each case runs once from either desktop, for instance as
// "ALabelAndAPinChangeCross_FromRemote".
std::string TestNameOf(const testing::TestParamInfo<TwoSessions::ParamType>& info) {
  const auto& [which, where] = info.param;
  return std::string(which.name) + (where == Desktop::kConsole ? "_FromTheConsole" : "_FromRemote");
}

// Six cases with two desktops for the actor give twelve tests, each with a freshly plugged token
// and two new processes.
INSTANTIATE_TEST_SUITE_P(, TwoSessions,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Desktop::kConsole, Desktop::kRemote)),
                         TestNameOf);

}  // namespace
}  // namespace qx::test
