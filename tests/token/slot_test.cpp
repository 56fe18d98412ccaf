// One slot with a simulated token. The test plays the shared table, so it decides how late each
// event is.
#include "token/slot.h"

#include <gmock/gmock.h>

#include <future>

#include "token/objects/attribute_list.h"
#include "token/slot_host.h"

namespace qx {
namespace {

using sim::Announce;

// Plays the table for a single slot: the slot numbers passed in are ignored, and a test sets the
// fields directly. Nothing here locks, so the helpers that call the slot from another thread wait
// for that thread to end before the test touches a field again.
struct FakePeers : SlotPeers {
  virtual ~FakePeers() = default;
  void PostNotice(CK_SLOT_ID /*slot*/, uint32_t /*code*/, uint32_t /*param*/) override {}
  std::optional<Occupant> OccupantOf(CK_SLOT_ID /*slot*/) const override {
    // An empty path means an empty slot. Otherwise the removal count and the stay go into the
    // answer beside the path, because a swapped token keeps the same path here and only the counts
    // tell the two apart.
    return path.empty() ? std::nullopt : std::optional<Occupant>({removals, path, stay});
  }
  bool StillShows(CK_SLOT_ID slot, const Occupant& occupant) const override {
    return OccupantOf(slot) == occupant;
  }
  void Accept(CK_SLOT_ID slot, const Occupant& occupant) override {
    // Acceptance counts only for the occupant that is still shown, so a late call about a token
    // that has left does not mark its successor. Once set, it holds until BeginStay or the test
    // clears it.
    accepted = accepted || StillShows(slot, occupant);
  }
  bool ShowsAcceptedToken(CK_SLOT_ID /*slot*/) const override { return !path.empty() && accepted; }
  void FollowedAlone(CK_SLOT_ID /*slot*/) override {}
  std::optional<AskedCounts> AskedOf(CK_SLOT_ID /*slot*/) const override {
    return counts_readable ? std::optional(asked) : std::nullopt;
  }
  bool RaiseAsked(CK_SLOT_ID /*slot*/, NoticeAsks asks) override {
    // One notice can raise both counts: a format that asks for a logout and for closed caches adds
    // one to each, a plain logout only to the first.
    asked.logouts += asks.logout ? 1 : 0;
    asked.formats += asks.close_caches ? 1 : 0;
    return true;
  }

  // Another token, or the same one again.
  void BeginStay() {
    // The new number makes an occupant read earlier differ from the present one even where path
    // and removals are unchanged. Acceptance belongs to one stay, so it starts over.
    ++stay;
    accepted = false;
  }

  std::string path;
  uint32_t removals = 0;
  uint32_t stay = 1;
  bool accepted = false;
  AskedCounts asked;
  // False plays a table whose counts cannot be read: AskedOf then answers with nothing, although
  // the counts themselves are kept.
  bool counts_readable = true;
};

class OneSlot : public testing::Test {
 protected:
  // This runs after slot_ has been built, so the slot is made against an empty table and first
  // finds the token in Connect.
  OneSlot() { table_.path = token_.Path(); }

  Slot MakeSlot() { return Slot(1, "QXZalt VCR 0", false, clients_, table_); }

  void ConnectAndLogIn() {
    ASSERT_EQ(slot_.Connect(), CKR_OK);
    ASSERT_EQ(LoginUser(slot_), CKR_OK);
  }

  // From another thread, like the listener's, once the sender has counted what the notice asks.
  CK_RV Hear(uint32_t code, HANDLE give_up = nullptr) {
    table_.RaiseAsked(1, AsksOf(code));
    return HearLate(code, give_up);
  }
  // A notice whose count this process may have found already.
  CK_RV HearLate(uint32_t code, HANDLE give_up = nullptr) {
    // The get() waits until OnEvent has returned. A test that holds the slot's lock while it calls
    // this would hang if the event waited for that lock, so returning at all is part of what such
    // a test shows.
    return std::async(std::launch::async, [&] { return slot_.OnEvent(code, {.give_up = give_up}); })
        .get();
  }

  void SwapToken(const sim::FormatOptions& options) {
    token_.SwapFor(options, Announce::kNever);
    // The path stays as it was. One more removal and a new stay are all that the table shows of
    // the swap, and no notice goes out until the test calls Hear.
    ++table_.removals;
    table_.BeginStay();
  }

  CK_OBJECT_HANDLE MakeSessionObject() {
    AttributeList entries;
    // With CKA_TOKEN false this is a session object, which is not stored on the token. Its handle
    // lets a test follow how handles are numbered and what clears the object list.
    entries.AddNumber(CKA_CLASS, CKO_DATA).AddFlag(CKA_TOKEN, false).AddFlag(CKA_PRIVATE, false);
    const SlotLockGuard lock(slot_);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    EXPECT_EQ(slot_.CreateObject(entries.View(), handle, {.session = 7}), CKR_OK);
    return handle;
  }

  // Dereferences the card unchecked, so call it only while the slot has one.
  bool HasCaches() { return slot_.Card()->IsCacheUsable(CardFileIndex::kDirectory); }

  PluggedToken token_{0, {.label = "A"}, Announce::kNever};
  CountingClients clients_;
  FakePeers table_;
  // Declared last because it is built from clients_ and table_: members are built in the order of
  // declaration and destroyed in reverse, so both outlive the slot.
  Slot slot_ = MakeSlot();
};

TEST_F(OneSlot, DescribesItselfWithAndWithoutAToken) {
  const SlotLockGuard lock(slot_);
  ASSERT_TRUE(lock);
  const CK_SLOT_INFO info = slot_.GetSlotInfo();
  // PKCS #11 pads these fields with blanks and ends them with no null: 12 characters and 52 blanks
  // fill the 64 of the description, and the manufacturer takes 32.
  EXPECT_EQ(AsText(info.slotDescription), "QXZalt VCR 0" + std::string(52, ' '));
  EXPECT_EQ(AsText(info.manufacturerID), "Obrelin Technologies Co., Ltd.  ");
  // 6 is CKF_REMOVABLE_DEVICE (2) with CKF_HW_SLOT (4). Connect adds CKF_TOKEN_PRESENT (1), which
  // gives the 7 below.
  EXPECT_EQ(info.flags, 6U);
  EXPECT_EQ(slot_.RefreshObjects(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(slot_.InitToken(AsBytes(sim::kSoPin), "x"), CKR_TOKEN_NOT_PRESENT);

  ASSERT_EQ(slot_.Connect(), CKR_OK);
  EXPECT_EQ(slot_.GetSlotInfo().flags, 7U);
}

TEST_F(OneSlot, ForeignLayoutIsRefusedOnlyWhenFoundAtStartUp) {
  SwapToken({.foreign_df = true});
  EXPECT_EQ(slot_.Connect(), CKR_OK);
  EXPECT_TRUE(slot_.IsTokenPresent());
  EXPECT_EQ(LoginUser(slot_), CKR_TOKEN_NOT_RECOGNIZED);

  // The same kind of token again, but as a new stay that a notice reports. This path accepts what
  // Connect left unrecognized.
  SwapToken({.foreign_df = true});
  EXPECT_EQ(Hear(SLOT_EVENT_TOKEN_INSERTED), CKR_OK);
  EXPECT_EQ(LoginUser(slot_), CKR_OK);
}

// Nobody knows whose it is, so it is not listed, unless another process has accepted it.
TEST_F(OneSlot, TokenThatDoesNotGiveItsCustomerCodeIsNotListedAndIsTriedAgain) {
  token_.Inject({.ins = sim::Ins::kGetData}, sim::Refuse(sim::sw::kMemoryFailure));
  EXPECT_EQ(slot_.Connect(), CKR_OK);
  EXPECT_FALSE(table_.accepted);
  EXPECT_FALSE(slot_.IsTokenPresent());
  EXPECT_EQ(LoginUser(slot_), CKR_TOKEN_NOT_RECOGNIZED);
  // Plays the other process. The slot itself has not taken the token, yet it reports it as
  // present, because the table's flag decides.
  table_.accepted = true;
  EXPECT_TRUE(slot_.IsTokenPresent());

  table_.accepted = false;
  // Path, removals and stay are unchanged since the failed attempt, so a repeated notice is enough
  // to try a token that was not accepted.
  EXPECT_EQ(Hear(SLOT_EVENT_TOKEN_INSERTED), CKR_OK);
  EXPECT_TRUE(table_.accepted);
  EXPECT_EQ(LoginUser(slot_), CKR_OK);
}

TEST_F(OneSlot, BlankCardIsPresentedSoThatItCanBeFormatted) {
  token_.Restore(sim::BlankChip());
  ASSERT_EQ(slot_.Connect(), CKR_OK);
  const SlotLockGuard lock(slot_);
  const FormatParams params = FormatParamsFor("Fresh");
  EXPECT_EQ(slot_.FormatToken(&params), CKR_OK);
  EXPECT_EQ(LabelIn(slot_), "Fresh");
}

TEST_F(OneSlot, LoginChecksItsArgumentsBeforeItAsksTheCard) {
  ASSERT_EQ(slot_.Connect(), CKR_OK);
  const SlotLockGuard lock(slot_);
  token_.ClearLog();
  for (const CK_USER_TYPE user : {CKU_USER, CKU_SO}) {
    // 3 and 17 lie just outside the accepted lengths. The 4 and 16 further down lie just inside,
    // so they reach the card and fail there as wrong PINs.
    EXPECT_EQ(slot_.Login(user, Bytes(3, '1')), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(slot_.Login(user, Bytes(17, '1')), CKR_PIN_LEN_RANGE);
  }
  // This PIN is too short as well, so the answer shows that the user type is checked before the
  // length.
  EXPECT_EQ(slot_.Login(2, Bytes(3, '1')), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(token_.Count(), 0U);

  EXPECT_EQ(slot_.Login(CKU_USER, Bytes(4, '1')), CKR_PIN_INCORRECT);
  EXPECT_EQ(slot_.Login(CKU_SO, Bytes(16, '1')), CKR_PIN_INCORRECT);
  EXPECT_EQ(slot_.LoginState(), SlotLoginState::kPublic);
}

TEST_F(OneSlot, SessionStatesFollowTheLogin) {
  using States = std::pair<CK_STATE, CK_STATE>;
  const auto states = [&] {
    return States(slot_.GetSessionState(false), slot_.GetSessionState(true));
  };
  ConnectAndLogIn();
  const SlotLockGuard lock(slot_);
  EXPECT_EQ(states(), States(CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS));
  ASSERT_EQ(slot_.Login(CKU_SO, AsBytes(sim::kSoPin)), CKR_OK);
  // PKCS #11 has no read-only state for the security officer, so a read-only session reports a
  // public one. The officer's login also replaced the user's without a logout in between.
  EXPECT_EQ(states(), States(CKS_RO_PUBLIC_SESSION, CKS_RW_SO_FUNCTIONS));
  slot_.Logout();
  EXPECT_EQ(states(), States(CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION));
}

TEST_F(OneSlot, ErasingNeedsAllSessionsClosedAndLeavesNoObjectOrLogin) {
  ConnectAndLogIn();
  MakeSessionObject();
  const SlotLockGuard lock(slot_);
  const FormatParams params = FormatParamsFor("x");
  clients_.sessions = 1;
  token_.ClearLog();
  EXPECT_EQ(slot_.InitToken(AsBytes(sim::kSoPin), "x"), CKR_SESSION_EXISTS);
  EXPECT_EQ(slot_.FormatToken(&params), CKR_SESSION_EXISTS);
  // An open session is refused before any command goes to the card, so even the right PIN erases
  // nothing.
  EXPECT_EQ(token_.Count(), 0U);

  clients_.sessions = 0;
  EXPECT_EQ(slot_.InitToken(AsBytes("wrong PIN"), "x"), CKR_PIN_INCORRECT);
  // A wrong PIN fails before anything is dropped: the session object made above is still there,
  // and goes only with the successful call that follows.
  EXPECT_EQ(slot_.Objects().size(), 1U);
  EXPECT_EQ(slot_.InitToken(AsBytes(sim::kSoPin), "Again"), CKR_OK);
  EXPECT_TRUE(slot_.Objects().empty());
  EXPECT_FALSE(slot_.IsUserLoggedIn());
  EXPECT_EQ(LabelIn(slot_), "Again");
}

TEST_F(OneSlot, RemovalTakesObjectsAndLoginButHandlesKeepCounting) {
  ConnectAndLogIn();
  const CK_OBJECT_HANDLE before = MakeSessionObject();
  table_.path.clear();
  ++table_.removals;
  EXPECT_EQ(Hear(SLOT_EVENT_TOKEN_REMOVED), CKR_OK);
  EXPECT_FALSE(slot_.IsTokenPresent());
  EXPECT_FALSE(slot_.IsUserLoggedIn());
  EXPECT_TRUE(slot_.Objects().empty());
  EXPECT_EQ(clients_.removals, 1);

  // The notice of an insertion that is over by now.
  EXPECT_EQ(Hear(SLOT_EVENT_TOKEN_INSERTED), CKR_OK);
  EXPECT_FALSE(slot_.IsTokenPresent());

  table_.path = token_.Path();
  table_.BeginStay();
  EXPECT_EQ(Hear(SLOT_EVENT_TOKEN_INSERTED), CKR_OK);
  // Numbering goes on across the removal, so a handle kept from the earlier stay cannot come to
  // name an object of the new one.
  EXPECT_EQ(MakeSessionObject(), before + 1);
}

TEST_F(OneSlot, RepeatedOrLateEventsLeaveThePresentTokenAlone) {
  ConnectAndLogIn();
  token_.ClearLog();
  const SlotLockGuard lock(slot_);  // They have no reason to wait for it either.
  EXPECT_EQ(Hear(SLOT_EVENT_TOKEN_INSERTED), CKR_OK);
  // The table still shows the same occupant, and it outweighs the code of the notice: a late
  // removal drops nothing.
  EXPECT_EQ(Hear(SLOT_EVENT_TOKEN_REMOVED), CKR_OK);
  EXPECT_TRUE(slot_.IsUserLoggedIn());
  EXPECT_EQ(token_.Count(), 0U);
}

TEST_F(OneSlot, NewTokenNeverInheritsTheCachesOfAProcessThatLags) {
  // Shares table and clients with slot_ but keeps its own card and login, as a second process
  // would. Each of the two reports the loss of the old token once, hence the 2 at the end.
  Slot lagging = MakeSlot();
  ASSERT_EQ(lagging.Connect(), CKR_OK);
  ConnectAndLogIn();

  SwapToken({.label = "B"});
  EXPECT_EQ(Hear(SLOT_EVENT_TOKEN_INSERTED), CKR_OK);  // The notice of the removal was lost.
  EXPECT_EQ(LabelIn(slot_), "B");
  EXPECT_FALSE(slot_.IsUserLoggedIn());

  // The other one has heard nothing. Its lock drops the token that has left, and reads the new one
  // afresh.
  EXPECT_TRUE(lagging.IsTokenPresent());
  EXPECT_EQ(LabelIn(lagging), "B");
  EXPECT_EQ(clients_.removals, 2);
}

TEST_F(OneSlot, HolderOfTheLockKeepsItsCardButCanTellThatTheTokenHasGone) {
  ASSERT_EQ(slot_.Connect(), CKR_OK);
  const SlotLockGuard lock(slot_);
  EXPECT_FALSE(slot_.HasTokenGone());

  ++table_.removals;
  EXPECT_TRUE(slot_.HasTokenGone());
  // Only the outermost lock may drop a departed token. A nested one leaves the card in place, so
  // code further up that holds it is not left with a null pointer.
  const SlotLockGuard nested(slot_);
  EXPECT_NE(slot_.Card(), nullptr);

  // The same where the watcher has not noticed.
  --table_.removals;
  token_.Unplug(Announce::kNever);
  EXPECT_TRUE(slot_.HasTokenGone());
  token_.Plug(Announce::kNever);
  // Plugging the same token in again does not take the answer back while the lock is held.
  EXPECT_TRUE(slot_.HasTokenGone());
}

TEST_F(OneSlot, NoticesApplyAtOnceWhileTheirSenderHoldsTheMutex) {
  Slot sender = MakeSlot();
  for (const uint32_t code : {SLOT_EVENT_PIN_CHANGED, SLOT_EVENT_PIN_LOCKED,
                              SLOT_EVENT_FORMAT_BEGIN, SLOT_EVENT_INIT_TOKEN_BEGIN,
                              SLOT_EVENT_INIT_TOKEN_SUCCEEDED, SLOT_EVENT_INIT_TOKEN_FAILED}) {
    // Every round logs in anew, because the notice of the round before ended the login.
    ConnectAndLogIn();
    const SlotLockGuard lock(sender);
    EXPECT_EQ(Hear(SLOT_EVENT_LABEL_CHANGED), CKR_OK);
    EXPECT_TRUE(slot_.IsUserLoggedIn());
    EXPECT_EQ(Hear(code), CKR_OK);
    EXPECT_FALSE(slot_.IsUserLoggedIn()) << code;
    // All six codes end the login, but only the start of a format drops the caches as well.
    EXPECT_EQ(HasCaches(), code != SLOT_EVENT_FORMAT_BEGIN);
  }
  EXPECT_EQ(LabelIn(slot_), "A");
}

TEST_F(OneSlot, LateNoticeWaitsForTheEndOfTheCallInProgress) {
  ConnectAndLogIn();
  const CK_OBJECT_HANDLE object = MakeSessionObject();
  {
    const SlotLockGuard lock(slot_);
    // Answers at once and leaves the work for later: login and caches last until the outermost
    // guard goes, and releasing the nested one changes nothing.
    EXPECT_EQ(Hear(SLOT_EVENT_FORMAT_BEGIN), CKR_OK);
    { const SlotLockGuard nested(slot_); }
    EXPECT_TRUE(slot_.IsUserLoggedIn());
    EXPECT_TRUE(HasCaches());
  }
  EXPECT_FALSE(slot_.IsUserLoggedIn());
  EXPECT_FALSE(HasCaches());
  // A logout by notice spares the session objects, unlike a removal or an InitToken.
  EXPECT_NE(slot_.FindObject(object), nullptr);
}

TEST_F(OneSlot, LateNoticeDoesNotUndoALoginThatIsNewer) {
  ASSERT_EQ(slot_.Connect(), CKR_OK);
  {
    const SlotLockGuard lock(slot_);
    // The login happens under the same hold of the lock in which the notice arrives, so it is the
    // newer of the two. In the test before, the login came before the lock, and the notice ended
    // it.
    ASSERT_EQ(LoginUser(slot_), CKR_OK);
    EXPECT_EQ(Hear(SLOT_EVENT_PIN_CHANGED), CKR_OK);
  }
  EXPECT_TRUE(slot_.IsUserLoggedIn());
}

// The sender counts before it sends, so a notice that comes after this process found the count,
// and logged in again, asks nothing of the newer login. One counted since, unheard, still does.
TEST_F(OneSlot, LateLogoutNoticeLeavesANewerLoginAlone) {
  struct Row {
    const char* name;
    bool another_counted;
    bool counts_readable;
    bool logged_in_after;
  };
  // The counts add up over the rows, so only the difference from what the slot last saw matters.
  // In the first row there is none and the login stays; in the second the table is one logout
  // ahead; in the third nothing can be compared, and the notice is obeyed.
  for (const auto& [name, another_counted, counts_readable, logged_in_after] :
       {Row{"found by the lock before the login", false, true, true},
        Row{"another notice counted since", true, true, false},
        Row{"the counts out of reach", false, false, false}}) {
    ConnectAndLogIn();
    table_.RaiseAsked(1, AsksOf(SLOT_EVENT_INIT_TOKEN_BEGIN));
    {
      const SlotLockGuard lock(slot_);
      EXPECT_FALSE(slot_.IsUserLoggedIn()) << name;
    }
    ASSERT_EQ(LoginUser(slot_), CKR_OK);
    if (another_counted) table_.RaiseAsked(1, AsksOf(SLOT_EVENT_PIN_CHANGED));
    table_.counts_readable = counts_readable;
    EXPECT_EQ(HearLate(SLOT_EVENT_INIT_TOKEN_BEGIN), CKR_OK);
    table_.counts_readable = true;
    EXPECT_EQ(slot_.IsUserLoggedIn(), logged_in_after) << name;
  }
}

// Another process has counted what its notice asked, and this one never heard the notice.
TEST_F(OneSlot, MissedNoticesAreMadeUpForFromTheSharedCounts) {
  struct Row {
    NoticeAsks asks;
    bool found_by_lock;  // Or by the listener, woken by some other notice.
  };
  constexpr NoticeAsks kLogout = {.logout = true};
  constexpr NoticeAsks kFormat = {.close_caches = true, .logout = true};
  for (const auto& [asks, found_by_lock] :
       {Row{kLogout, true}, Row{kLogout, false}, Row{kFormat, true}, Row{kFormat, false}}) {
    ConnectAndLogIn();
    table_.RaiseAsked(1, asks);
    // A raised count does nothing by itself. It takes effect when the slot next takes its lock or
    // heeds missed notices.
    EXPECT_TRUE(slot_.IsUserLoggedIn());
    if (found_by_lock) {
      const SlotLockGuard lock(slot_);
      EXPECT_FALSE(slot_.IsUserLoggedIn());
      EXPECT_EQ(HasCaches(), !asks.close_caches);
    } else {
      std::async(std::launch::async, [&] { slot_.HeedMissedNotices(); }).get();
      EXPECT_FALSE(slot_.IsUserLoggedIn());
      EXPECT_EQ(HasCaches(), !asks.close_caches);
    }
    // Once made up for, the counts ask nothing more.
    ASSERT_EQ(LoginUser(slot_), CKR_OK);
    slot_.HeedMissedNotices();
    { const SlotLockGuard lock(slot_); }
    EXPECT_TRUE(slot_.IsUserLoggedIn());
  }
}

// Only the holder of the mutex raises the counts, and what it asks is not asked of itself.
TEST_F(OneSlot, OwnNoticesAndThoseBeforeTheStartLeaveTheLoginAlone) {
  // Raised before the slot exists, so these counts are its starting point and not something it
  // missed.
  table_.RaiseAsked(1, {.close_caches = true, .logout = true});
  Slot later = MakeSlot();
  ASSERT_EQ(later.Connect(), CKR_OK);
  ASSERT_EQ(LoginUser(later), CKR_OK);
  {
    const SlotLockGuard lock(later);
    // The fake table drops the notice itself, so what could wrongly end the login is the count
    // that the slot raises for it. Checked from another thread during the lock, and again after
    // it.
    later.PostNotice(SLOT_EVENT_PIN_CHANGED, 0);
    std::async(std::launch::async, [&] { later.HeedMissedNotices(); }).get();
  }
  later.HeedMissedNotices();
  { const SlotLockGuard lock(later); }
  EXPECT_TRUE(later.IsUserLoggedIn());
  // One logout and one format from the start of the test, and one logout from the slot's own PIN
  // notice, which leaves the caches alone.
  EXPECT_EQ(table_.asked, (AskedCounts{.logouts = 2, .formats = 1}));
}

TEST_F(OneSlot, ThreadThatDiesWithTheLockLeavesAWorkingSlot) {
  ConnectAndLogIn();
  // Locks twice and ends without unlocking, so the lock is abandoned at depth two. Both results
  // must be CKR_OK, which is 0, for the sum to match.
  std::thread([&] { EXPECT_EQ(slot_.Lock() + slot_.Lock(), CKR_OK); }).join();
  EXPECT_EQ(LabelIn(slot_), "A");
  EXPECT_EQ(Hear(SLOT_EVENT_PIN_LOCKED), CKR_OK);
  EXPECT_FALSE(slot_.IsUserLoggedIn());
}

}  // namespace
}  // namespace qx
