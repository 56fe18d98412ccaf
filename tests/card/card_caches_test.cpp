// One token as several processes see it.
#include "card/card_fixture.h"
#include "platform/shared_block.h"
#include "support/child_process.h"

namespace qx::test {
namespace {

using enum Area;
using enum CardFileIndex;
using sim::Ins;
using testing::Each;
using testing::ElementsAre;
using testing::IsEmpty;

// Starts each test with a user logged in, one public and one private record on the token, no
// change left to report and an empty exchange log. Tests add further cards, or child processes,
// that share the caches of card_.
class CardCache : public CardFixture {
 protected:
  CardCache() {
    // Stage leaves its record unflushed; the Store that follows writes both out.
    Stage(*card_, kPublic, "public");
    Store(*card_, kPrivate, "private");
    TakeChanges(*card_);
    token_.ClearLog();
  }

  // Which of the three files report a change.
  static std::array<bool, 3> TakeChanges(CardBase& card) {
    // Asking has an effect: ResyncCache catches up with the shared state, so a change is reported
    // once and a second call gives false.
    return {card.ResyncCache(kDirectory), card.ResyncCache(kPublicArea),
            card.ResyncCache(kPrivateArea)};
  }

  static std::array<bool, 3> Usable(CardBase& card) {
    return {card.IsCacheUsable(kDirectory), card.IsCacheUsable(kPublicArea),
            card.IsCacheUsable(kPrivateArea)};
  }

  static void Reopen(CardBase& card) {
    // The order matters: OpenCaches brings the directory and the public area, and the private area
    // is opened on top of them.
    EXPECT_EQ(card.OpenCaches(/*announce=*/false), CKR_OK);
    EXPECT_EQ(card.OpenPrivateCache(), CKR_OK);
  }

  static MutableByteView OpenBlock(SharedBlock& block, const std::string& suffix) {
    // The last number of a suffix selects the file: 0 is the directory, 1 the public area, 2 the
    // private one. The number before it tells successive tokens in the slot apart, 1 for the first
    // and 101 after a swap or a replug.
    EXPECT_EQ(block.Open(kEdition.guid + suffix, /*reset_sequence=*/false), PlatformResult::kOk);
    return block.Data();
  }

  // The command is performed, but the driver does not learn that.
  void LoseAnswer(const sim::Trigger& trigger) {
    // One byte is left of the answer, too short for the two-byte status, so success cannot be
    // recognised.
    token_.Inject(trigger, sim::AlterAnswer([](Bytes& answer) { answer.resize(1); }));
  }

  // Initialised before the constructor's body runs, which already needs the connected card.
  std::unique_ptr<HidCard> card_ = ConnectAsUser();
};

// Logs in, shows the two records that it found, and adds one of its own.
const ChildRole kWriter("writer", [](const ChildArguments& arguments) {
  FakeSlot slot;
  // The presence of a second argument counts, not its text.
  HidCard card(slot, arguments[0], /*first_process=*/arguments.size() > 1);
  ASSERT_EQ(card.OpenCaches(/*announce=*/false), CKR_OK);
  LogIn(card);
  WriteLineToParent(TextsOf(card, kPublic)[0] + " " + TextsOf(card, kPrivate)[0]);
  Store(card, kPrivate, "child's");
});

// The child's start and the parent's catching up must both be served from shared memory, so the
// log of the token they share shows no read.
TEST_F(CardCache, SecondProcessReadsNoFileAndItsChangeShowsInTheFirst) {
  ChildProcess child(kWriter, {token_.Path()});
  EXPECT_EQ(child.ReadLine(), "public private");
  ASSERT_EQ(child.Wait(), 0U);

  // Storing a private record changes the directory and the private area but not the public one.
  EXPECT_THAT(TakeChanges(*card_), ElementsAre(true, false, true));
  EXPECT_THAT(TakeChanges(*card_), ElementsAre(false, false, false));
  EXPECT_EQ(TextsOf(*card_, kPrivate), (Texts{{0, "private"}, {7, "child's"}}));
  // "private" and "child's" take 7 bytes each, which is also why the second record starts at
  // offset 7.
  EXPECT_EQ(InfoOf(*card_).ulFreePrivateMemory, 8192U - 14);
  EXPECT_THAT(TakeTransfers(Ins::kReadBinary), IsEmpty());
}

// Stops a writing child at three points: while it loads the public file, after the record's bytes
// have gone to the private file, and after the header has been updated. Only the header makes a
// record count, so the new one appears in the third case alone. That case has to come last,
// because its record stays on the card.
TEST_F(CardCache, ProcessKilledBetweenCardAndCacheLeavesNothingThatLooksCurrent) {
  struct Moment {
    Ins ins;
    uint16_t file;
    Texts private_records;
  };
  for (const Moment& moment : {
           Moment{Ins::kReadBinary, sim::kPublicEf, {{0, "private"}}},
           Moment{Ins::kUpdateBinary, sim::kPrivateEf, {{0, "private"}}},
           Moment{Ins::kUpdateBinary, sim::kHeaderEf, {{0, "private"}, {7, "child's"}}},
       }) {
    token_.ClearLog();
    // The command is carried out but its answer never becomes ready, so the child hangs at exactly
    // this point.
    token_.Inject({.ins = moment.ins, .file = moment.file}, {.not_ready_polls = sim::kAlways});
    ChildProcess child(kWriter, {token_.Path(), "first"});
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<sim::Exchange> log = token_.Log(moment.ins);
      return !log.empty() && log.back().file == moment.file;
    }));
    child.Kill();

    // card_ did nothing itself, yet it must stop relying on the shared caches until they are
    // reopened and loaded from the card.
    EXPECT_FALSE(card_->IsCacheUsable(kPublicArea) || card_->IsCacheUsable(kPrivateArea));
    Reopen(*card_);
    EXPECT_EQ(TextsOf(*card_, kPublic), (Texts{{0, "public"}}));
    EXPECT_EQ(TextsOf(*card_, kPrivate), moment.private_records);
  }
}

TEST_F(CardCache, OnlyFlushedChangesAreShared) {
  // The version moves when card_ takes in foreign changes, not when it flushes its own.
  const uint32_t version = card_->RecordsVersion(kPublic);
  Stage(*card_, kPublic, "staged");
  const auto other = Connect();
  EXPECT_EQ(TextsOf(*other, kPublic), (Texts{{0, "public"}}));

  ASSERT_EQ(card_->Flush(), CKR_OK);
  EXPECT_THAT(TakeChanges(*card_), ElementsAre(false, false, false));
  EXPECT_EQ(card_->RecordsVersion(kPublic), version);

  // With announce set, opening alone makes the others see a change, although nothing has been
  // written.
  ASSERT_EQ(other->OpenCaches(/*announce=*/true), CKR_OK);
  EXPECT_EQ(TextsOf(*other, kPublic), (Texts{{0, "public"}, {6, "staged"}}));
  EXPECT_THAT(TakeChanges(*card_), ElementsAre(true, true, false));
  EXPECT_NE(card_->RecordsVersion(kPublic), version);
}

// The view of card_ is overtaken by another writer, so its staged record must not reach the card.
// Resyncing drops that record and shows the winner's, at offset 6 behind "public".
TEST_F(CardCache, OutdatedViewCannotWrite) {
  const auto other = Connect();
  Stage(*card_, kPublic, "too late");
  Store(*other, kPublic, "winner");

  EXPECT_EQ(card_->FreeRecord(kPublic, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(card_->Flush(), CKR_DEVICE_ERROR);
  EXPECT_TRUE(card_->ResyncCache(kPublicArea));
  EXPECT_EQ(TextsOf(*card_, kPublic), (Texts{{0, "public"}, {6, "winner"}}));
}

// After a lost answer nobody can tell what the card holds, so all three views become unusable.
// Each area is then loaded again by whoever needs it first, and the private area waits for
// OpenPrivateCache.
TEST_F(CardCache, LostAnswerSendsEveryoneBackToTheCardAndToThePrivateAreaOnlyOnRequest) {
  const auto user = ConnectAsUser();
  const auto visitor = Connect();
  RecordOffset offset = 0;
  ASSERT_EQ(card_->RewriteRecord(kPrivate, offset, AsBytes("PRIVATE")), CKR_OK);
  LoseAnswer({.ins = Ins::kUpdateBinary});
  ASSERT_EQ(card_->Flush(), CKR_DEVICE_ERROR);
  for (CardBase* card : {card_.get(), user.get(), visitor.get()}) {
    EXPECT_THAT(Usable(*card), ElementsAre(false, false, false));
  }

  token_.ClearLog();
  ASSERT_EQ(visitor->OpenCaches(/*announce=*/false), CKR_OK);
  Store(*visitor, kPublic, "later");
  // The header is read in pieces of at most 232 bytes, 232 + 232 + 10 = 474, and the public area
  // only as far as its 6 used bytes. Nothing is read from A003, the private file.
  EXPECT_THAT(TakeTransfers(Ins::kReadBinary),
              ElementsAre("A001 0+232", "A001 232+232", "A001 464+10", "A002 0+6"));
  EXPECT_EQ(card_->Flush(), CKR_DEVICE_ERROR) << "someone else has written since";
  // The visitor's reading has repaired the directory and the public area for the user too.
  EXPECT_THAT(Usable(*user), ElementsAre(true, true, false));

  ASSERT_EQ(user->OpenPrivateCache(), CKR_OK);
  EXPECT_THAT(TakeChanges(*card_), ElementsAre(true, true, true));
  // The rewritten text is there, because the command with the lost answer had been performed.
  EXPECT_EQ(TextsOf(*card_, kPrivate), (Texts{{0, "PRIVATE"}}));
  // The user's reading is the only one since the last look at the log; card_ took the private area
  // from shared memory.
  EXPECT_THAT(TakeTransfers(Ins::kReadBinary), ElementsAre("A003 0+7"));
}

// The visitor is not logged in and has no private cache, but frees a private record and later
// formats the token. The views of the others must follow both.
TEST_F(CardCache, ProcessWithoutThePrivateCacheStillAnnouncesChangesToIt) {
  Store(*card_, kPrivate, "second");
  const auto visitor = Connect();
  ASSERT_EQ(visitor->FreeRecord(kPrivate, 0), CKR_OK);
  ASSERT_EQ(visitor->Flush(), CKR_OK);
  EXPECT_TRUE(card_->ResyncCache(kPrivateArea));
  EXPECT_EQ(TextsOf(*card_, kPrivate), (Texts{{7, "second"}}));

  EXPECT_EQ(visitor->InitToken(AsBytes("wrong"), "Wiped"), CKR_PIN_INCORRECT);
  // A format refused for a wrong PIN must not look like a change.
  EXPECT_FALSE(card_->ResyncCache(kPrivateArea));
  ASSERT_EQ(visitor->InitToken(AsBytes(sim::kSoPin), "Wiped"), CKR_OK);
  EXPECT_TRUE(visitor->ResyncCache(kPublicArea));
  EXPECT_THAT(TakeChanges(*card_), ElementsAre(true, true, true));
  EXPECT_THAT(card_->RecordMap(kPublic), IsEmpty());
  EXPECT_THAT(card_->RecordMap(kPrivate), IsEmpty());
  EXPECT_EQ(InfoOf(*card_).ulFreePrivateMemory, 8192U);
  SharedBlock block;
  // The shared copy has to be wiped as well, not just the map that says where its records are.
  const MutableByteView image = OpenBlock(block, "_1_2");
  EXPECT_THAT(Bytes(image.begin(), image.end()), Each(0)) << "the old records are still shared";
}

TEST_F(CardCache, FirstProcessDistrustsTheCachesOnlyAtStartUp) {
  // Changes the chip without the driver's knowledge, so the shared caches are now out of date and
  // only a reader of the card can notice.
  token_.Overwrite(sim::kPublicEf, 0, AsBytes("PUBLIC"));
  token_.Overwrite(sim::kPrivateEf, 0, AsBytes("PRIVATE"));
  const auto first = NewCard(/*first_process=*/true);
  Reopen(*first);
  EXPECT_THAT(TakeChanges(*card_), ElementsAre(true, true, true));
  EXPECT_EQ(TextsOf(*card_, kPublic), (Texts{{0, "PUBLIC"}}));
  EXPECT_EQ(TextsOf(*card_, kPrivate), (Texts{{0, "PRIVATE"}}));

  // Closing and reopening the same card object does not count as another start: it reads no file
  // and reports no change to others.
  token_.ClearLog();
  first->CloseCaches();
  EXPECT_FALSE(first->IsRecognized());
  Reopen(*first);
  EXPECT_THAT(TakeTransfers(Ins::kReadBinary), IsEmpty());
  EXPECT_THAT(TakeChanges(*card_), ElementsAre(false, false, false));
}

// card_ sets the label from a view that is older than the other's header changes. It has to catch
// up first, or the cleared flag and the new record would be undone.
TEST_F(CardCache, HeaderChangesBuildOnThoseOfOtherProcesses) {
  const auto other = Connect();
  ASSERT_EQ(other->ClearPinToBeChanged(CKU_USER), CKR_OK);
  Store(*other, kPublic, "more");
  ASSERT_EQ(card_->SetTokenLabel("Exactly thirty-two characters..., and more"), CKR_OK);
  EXPECT_THAT(slot_.notices, ElementsAre(SLOT_EVENT_LABEL_CHANGED));
  // CKF_USER_PIN_TO_BE_CHANGED (0x80000) is gone, as the other process cleared it, while the flag
  // for the SO PIN (0x800000) is still set.
  EXPECT_EQ(InfoOf(*card_).flags, 0x80040CU);
  EXPECT_TRUE(card_->ResyncCache(kPublicArea)) << "catching up swallowed the news";

  other->CloseCaches();
  // A header change works with closed caches too; after the replug both flags are gone, and the
  // label is cut to 32 characters.
  ASSERT_EQ(other->ClearPinToBeChanged(CKU_SO), CKR_OK);
  Replug();
  card_ = Connect();
  EXPECT_EQ(card_->LabelText(), "Exactly thirty-two characters...");
  EXPECT_EQ(InfoOf(*card_).flags, 0x40CU);
}

// A refused label must not linger in memory and go out with the next header change. A label whose
// answer was lost did reach the card, so the next change must keep it.
TEST_F(CardCache, FailedHeaderChangeIsNotWrittenLater) {
  token_.Inject({.ins = Ins::kUpdateBinary}, sim::Refuse(0x6581));
  EXPECT_EQ(card_->SetTokenLabel("Refused"), CKR_DEVICE_ERROR);
  EXPECT_THAT(slot_.notices, IsEmpty());
  EXPECT_EQ(card_->Flush(), CKR_OK);
  ASSERT_EQ(card_->ClearPinToBeChanged(CKU_USER), CKR_OK);
  EXPECT_EQ(card_->LabelText(), "Demo");

  LoseAnswer({.ins = Ins::kUpdateBinary});
  EXPECT_EQ(card_->SetTokenLabel("Arrived"), CKR_DEVICE_ERROR);
  ASSERT_EQ(card_->ClearPinToBeChanged(CKU_SO), CKR_OK);
  EXPECT_EQ(card_->LabelText(), "Arrived");
}

TEST_F(CardCache, SuccessorInTheSlotGetsCachesOfItsOwn) {
  Insert(sim::FormattedChip({.label = "Successor"}));
  const auto successor = Connect();
  EXPECT_EQ(successor->LabelText(), "Successor");
  EXPECT_THAT(TakeChanges(*card_), ElementsAre(false, false, false));

  SharedBlock first;
  SharedBlock second;
  // The old token's blocks live on beside the successor's as long as card_ uses them.
  EXPECT_TRUE(AsText(OpenBlock(first, "_1_1")).starts_with("public"));
  EXPECT_TRUE(SameBytes(OpenBlock(second, "_101_0"), token_.FileBytes(sim::kHeaderEf)));
}

TEST_F(CardCache, SwapThatNobodyNoticedNeverMixesTwoTokens) {
  Insert(sim::FormattedChip({.label = "Successor"}));
  // Takes back the sign of the swap, so the successor meets the caches of the old token. Opening
  // and writing must both fail, with the chip's memory unchanged.
  slot_.generation = 0;
  const sim::ChipMemory untouched = token_.Snapshot();
  const auto successor = NewCard();
  EXPECT_EQ(successor->OpenCaches(/*announce=*/false), CKR_DEVICE_ERROR);
  EXPECT_EQ(successor->SetTokenLabel("Mixed"), CKR_DEVICE_ERROR);
  EXPECT_FALSE(successor->IsRecognized() || successor->HasRecords(kPublic));
  EXPECT_EQ(token_.Snapshot(), untouched);

  // A failed write of the old token frees the caches for the new one.
  EXPECT_EQ(card_->SetTokenLabel("Gone"), CKR_DEVICE_ERROR);
  ASSERT_EQ(successor->OpenCaches(/*announce=*/false), CKR_OK);
  EXPECT_EQ(successor->LabelText(), "Successor");
  EXPECT_THAT(Usable(*card_), ElementsAre(false, false, false));
  // The old card object still answers from its own view.
  EXPECT_EQ(card_->LabelText(), "Demo");
}

TEST_F(CardCache, TokenWhoseSerialIsNotItsChipsIsStillShared) {
  // Replaces the serial number in the header with one that differs from the chip's. This must not
  // be mistaken for a swapped token when a second card attaches.
  token_.Overwrite(sim::kHeaderEf, 58, AsBytes("ISSUER-0001"));
  Replug();
  card_ = Connect();
  EXPECT_TRUE(Connect()->SerialText().starts_with("ISSUER-0001"));
}

TEST_F(CardCache, GarbageInAnyBlockIsReplacedFromTheCard) {
  const Bytes directory = token_.FileBytes(sim::kHeaderEf);
  for (const auto& [suffix, offset] :
       {std::pair<const char*, size_t>{"_1_0", 116}, {"_1_1", 0}, {"_1_2", 0}, {"_1_3", 5}}) {
    SCOPED_TRACE(suffix);
    SharedBlock block;
    // One flipped bit in one block is enough; the newcomer must see the right records, and card_
    // must stay usable.
    OpenBlock(block, suffix)[offset] ^= 0x04;

    const auto newcomer = ConnectAsUser();
    EXPECT_EQ(TextsOf(*newcomer, kPublic), (Texts{{0, "public"}}));
    EXPECT_EQ(TextsOf(*newcomer, kPrivate), (Texts{{0, "private"}}));
    EXPECT_THAT(Usable(*card_), ElementsAre(true, true, true));
  }

  // A process that is attached already writes from its own view.
  SharedBlock block;
  std::ranges::fill(OpenBlock(block, "_1_0"), uint8_t{0x5A});
  // Adding a record and freeing it again restores the directory, so the header file must end up
  // byte for byte as before, with none of the 0x5A filling.
  ASSERT_EQ(card_->FreeRecord(kPublic, Store(*card_, kPublic, "brief")), CKR_OK);
  ASSERT_EQ(card_->Flush(), CKR_OK);
  EXPECT_EQ(token_.FileBytes(sim::kHeaderEf), directory);
}

TEST_F(CardCache, BlockOfTheWrongSizeFailsTheOpeningUntilItHasGone) {
  Replug();
  SharedBlock squatter;
  // Occupies the name that the public area will get after the replug, with a block of only 3
  // bytes.
  ASSERT_EQ(squatter.Create(kEdition.guid + std::string("_101_1"), 3, false), PlatformResult::kOk);
  card_ = NewCard();
  EXPECT_EQ(card_->OpenCaches(/*announce=*/false), CKR_HOST_MEMORY);
  EXPECT_FALSE(card_->IsCacheUsable(kPublicArea));

  squatter.Close();
  // The same card object can try again: the failed opening has kept nothing that stands in the
  // way.
  ASSERT_EQ(card_->OpenCaches(/*announce=*/false), CKR_OK);
  EXPECT_EQ(TextsOf(*card_, kPublic), (Texts{{0, "public"}}));
}

}  // namespace
}  // namespace qx::test
