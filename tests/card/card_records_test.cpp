// Where records go, what a flush writes, and what an interruption leaves on the card.
#include <functional>

#include "card/card_fixture.h"
#include "card/key_records.h"
#include "support/test_keys.h"

namespace qx::test {
namespace {

using enum Area;
using sim::Ins;
using testing::AnyOf;
using testing::Each;
using testing::ElementsAre;
using testing::IsEmpty;

// Offset of the first public entry in the header file. 60 entries of four bytes put the private
// table at 354, and its 30 end at 474.
constexpr size_t kPublicTable = 114;

class CardRecords : public CardFixture {
 protected:
  void Start(const sim::FormatOptions& options) {
    Insert(sim::FormattedChip(options));
    card_ = ConnectAsUser();
  }

  void Reconnect() {
    Replug();
    card_ = ConnectAsUser();
  }

  CK_RV TryToStage(Area area, size_t length) {
    RecordOffset offset = 0;
    return card_->AllocateRecord(area, Bytes(length, '?'), offset);
  }

  CK_RV Rewrite(Area area, RecordOffset offset, const std::string& text) {
    return card_->RewriteRecord(area, offset, AsBytes(text));
  }

  std::vector<std::string> FlushedWrites() {
    token_.ClearLog();
    EXPECT_EQ(card_->Flush(), CKR_OK);
    return TakeTransfers(Ins::kUpdateBinary);
  }

  // Repeats `change` on the present token, pulling it after each command in turn until the change
  // gets through. `check` then sees the token plugged in again, and what the change answered.
  void PullAfterEachCommand(const std::function<CK_RV()>& change,
                            const std::function<void(bool succeeded)>& check) {
    const sim::ChipMemory before = token_.Snapshot();
    bool succeeded = false;
    for (size_t commands = 0; !succeeded; ++commands) {
      SCOPED_TRACE(commands);
      ASSERT_LT(commands, 40U);
      Insert(before);
      card_ = ConnectAsUser();
      // Set after the login, so that skip counts the commands of the change alone. Once it is past
      // the last of them the pull does not happen, and the round succeeds.
      token_.Inject({.skip = commands},
                    sim::Pull(sim::PullMoment::kAnswerLost, sim::Announce::kNever));
      succeeded = change() == CKR_OK;
      EXPECT_EQ(succeeded, token_.IsPlugged());
      // Also drops a fault that did not fire, which would otherwise hit the commands of the check.
      Replug();
      card_ = Connect();
      check(succeeded);
    }
  }

  std::unique_ptr<HidCard> card_ = ConnectAsUser();
};

TEST_F(CardRecords, AreReadBackAfterUnplugging) {
  const std::string certificate(500, 'c');
  Stage(*card_, kPublic, "first");
  Stage(*card_, kPublic, certificate);
  Store(*card_, kPrivate, "secret");
  const Bytes directory = token_.FileBytes(sim::kHeaderEf);
  // An entry is offset and length, two bytes each, low byte first: 0 and 5, then 5 and 500 (F401),
  // then an unused one.
  EXPECT_EQ(BytesToHex(ByteView(directory).subspan(kPublicTable, 12)), "000005000500F40100000000");
  EXPECT_EQ(BytesToHex(ByteView(directory).subspan(354, 4)), "00000600");

  Replug();
  card_ = Connect();
  // Reads stop at the end of the last record, 505 = 232 + 232 + 41. The private area is not read
  // before a login, though the directory already tells its free space and that it has records.
  EXPECT_THAT(TakeTransfers(Ins::kReadBinary),
              ElementsAre("A001 0+232", "A001 232+232", "A001 464+10", "A002 0+232", "A002 232+232",
                          "A002 464+41"));
  EXPECT_EQ(TextsOf(*card_, kPublic), (Texts{{0, "first"}, {5, certificate}}));
  EXPECT_EQ(InfoOf(*card_).ulFreePublicMemory, 16384U - 505);
  EXPECT_EQ(InfoOf(*card_).ulFreePrivateMemory, 8192U - 6);

  EXPECT_TRUE(card_->HasRecords(kPrivate));
  EXPECT_EQ(card_->OpenPrivateCache(), CKR_DEVICE_ERROR);
  EXPECT_FALSE(card_->IsCacheUsable(CardFileIndex::kPrivateArea));
  EXPECT_NE(TryToStage(kPrivate, 1), CKR_OK);
  LogIn(*card_);
  EXPECT_EQ(TextsOf(*card_, kPrivate), (Texts{{0, "secret"}}));
}

TEST_F(CardRecords, FlushWritesOnlyWhatChangedAndBytesBeforeEntries) {
  Stage(*card_, kPublic, "0123456789");
  Stage(*card_, kPublic, "touching");
  Stage(*card_, kPrivate, "secret");
  // Adjoining records go out as one write, 10 + 8 bytes. Entries come last, so a pull before them
  // leaves a directory that names no half-written record. A changed table is written whole: 240
  // bytes in two parts for the public one, 120 for the private.
  EXPECT_THAT(FlushedWrites(),
              ElementsAre("A002 0+18", "A003 0+6", "A001 114+232", "A001 346+8", "A001 354+120"));
  ASSERT_EQ(card_->FreeRecord(kPrivate, 0), CKR_OK);
  EXPECT_THAT(FlushedWrites(), ElementsAre("A001 354+120"));

  ASSERT_EQ(Rewrite(kPublic, 10, "touching"), CKR_OK);
  EXPECT_EQ(card_->Flush(), CKR_OK);
  Stage(*card_, kPublic, "discarded");
  card_->DiscardChanges();
  EXPECT_EQ(card_->Flush(), CKR_OK);
  EXPECT_EQ(token_.Count(), 0U);
  EXPECT_EQ(card_->RecordMap(kPublic).size(), 2U);
}

TEST_F(CardRecords, TakeTheFirstGapThatTheCardNoLongerNames) {
  Start({.public_size = 50});
  Stage(*card_, kPublic, std::string(10, 'a'));
  Store(*card_, kPublic, std::string(20, 'b'));
  ASSERT_EQ(card_->FreeRecord(kPublic, 0), CKR_OK);
  EXPECT_EQ(card_->FreeRecord(kPublic, 0), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(card_->FreeRecord(kPublic, 11), CKR_OBJECT_HANDLE_INVALID);
  // Offset 0 is free here, but the card still names those ten bytes until the flush, so the record
  // goes behind the others.
  EXPECT_EQ(Store(*card_, kPublic, "12345"), 30);

  EXPECT_EQ(InfoOf(*card_).ulFreePublicMemory, 25U);
  // The 25 free bytes are a gap of 10 at 0 and 15 at 35. Sixteen fit neither, eleven take the
  // second, ten the first, and the last four fill up to 50.
  EXPECT_EQ(TryToStage(kPublic, 16), CKR_DEVICE_MEMORY);
  EXPECT_EQ(Stage(*card_, kPublic, std::string(11, 'c')), 35);
  EXPECT_EQ(Stage(*card_, kPublic, std::string(10, 'd')), 0);
  EXPECT_EQ(Stage(*card_, kPublic, "last"), 46);
}

TEST_F(CardRecords, FullDirectoryOrAreaRefusesARecord) {
  Start({.public_size = 65535, .private_size = 100});
  EXPECT_EQ(TryToStage(kPrivate, 101), CKR_DEVICE_MEMORY);
  EXPECT_EQ(TryToStage(kPublic, 65536), CKR_DEVICE_MEMORY);
  EXPECT_EQ(TryToStage(kPublic, 0), CKR_ARGUMENTS_BAD);
  for (const auto& [area, entries] : {std::pair{kPublic, 60}, {kPrivate, 30}}) {
    for (int i = 0; i < entries; ++i) Stage(*card_, area, "r");
    EXPECT_EQ(TryToStage(area, 1), CKR_DEVICE_MEMORY);
    EXPECT_EQ(Rewrite(area, 0, "needs no new entry"), CKR_OK);
  }
}

TEST_F(CardRecords, RewriteOnAFullTokenWorksOnlyAsOneCommand) {
  Start({.public_size = 300});
  std::string record(300, 'a');
  Store(*card_, kPublic, record);
  // Bytes 20 to 251 are 232, the most that one command writes. With byte 252 the span is 233, and
  // there is no room for a second copy, so a pull could leave a mix of both texts.
  record[20] = record[251] = 'b';
  ASSERT_EQ(Rewrite(kPublic, 0, record), CKR_OK);

  // Each step is small, but together they are too far from what the card holds.
  std::string wider = record;
  wider[252] = 'b';
  EXPECT_EQ(Rewrite(kPublic, 0, wider), CKR_DEVICE_MEMORY);
  EXPECT_EQ(Rewrite(kPublic, 0, "shorter"), CKR_DEVICE_MEMORY);
  EXPECT_THAT(FlushedWrites(), ElementsAre("A002 20+232"));
  Reconnect();
  EXPECT_EQ(TextsOf(*card_, kPublic), (Texts{{0, record}}));
}

TEST_F(CardRecords, PulledTokenHoldsEachRecordWholeOldOrNew) {
  const std::string old_long(300, 'o');
  const std::string new_long(300, 'n');
  const std::string added(240, '+');
  for (const std::string& text : {std::string("freed"), old_long, std::string("patch me")}) {
    Stage(*card_, kPublic, text);
  }
  Store(*card_, kPrivate, old_long);

  // Patched in place are the eight bytes at 305, since one command covers them. The new long
  // record goes to 313 and the added one to 613, although 240 bytes would fit at 5, which the card
  // still names.
  const auto change = [&] {
    EXPECT_EQ(card_->FreeRecord(kPublic, 0), CKR_OK);
    EXPECT_EQ(Rewrite(kPublic, 5, new_long), CKR_OK);
    EXPECT_EQ(Rewrite(kPublic, 305, "patched!"), CKR_OK);
    Stage(*card_, kPublic, added);
    EXPECT_EQ(Rewrite(kPrivate, 0, "short"), CKR_OK);
    return card_->Flush();
  };
  PullAfterEachCommand(change, [&](bool succeeded) {
    LogIn(*card_);
    const Texts changed = {{305, "patched!"}, {313, new_long}, {613, added}};
    const Texts changed_private = {{300, "short"}};
    // The in-place patch reaches the card before the directory, so it may show alone. The two
    // areas are compared apart because their tables are written by separate commands.
    EXPECT_THAT(TextsOf(*card_, kPublic),
                AnyOf(Texts{{0, "freed"}, {5, old_long}, {305, "patch me"}},
                      Texts{{0, "freed"}, {5, old_long}, {305, "patched!"}}, changed));
    EXPECT_THAT(TextsOf(*card_, kPrivate), AnyOf(Texts{{0, old_long}}, changed_private));
    if (!succeeded) return;
    EXPECT_EQ(TextsOf(*card_, kPublic), changed);
    EXPECT_EQ(TextsOf(*card_, kPrivate), changed_private);
  });
}

TEST_F(CardRecords, InterruptedInitTokenLeavesOnlyWholeRecordsAndNoneUnderTheDefaultPin) {
  // Little to wipe, so that the sweep stays short.
  Start({.key_files = 2, .private_size = 2 * kBinaryChunkSize});
  const RsaKey key = TestKey();
  ASSERT_EQ(card_->WriteRsaPublicKey(1, key.n, key.e), CKR_OK);
  ASSERT_EQ(card_->WriteRsaPrivateKey(1, key.e, key.d), CKR_OK);
  // Sixty entries fill the public table, whose 240 bytes take two writes, so a pull can fall
  // between them. Different lengths tell the records apart.
  for (size_t length = 1; length <= 60; ++length) Stage(*card_, kPublic, std::string(length, 'r'));
  Store(*card_, kPrivate, "secret");
  const Texts before = TextsOf(*card_, kPublic);

  const auto change = [&] { return card_->InitToken(AsBytes(sim::kSoPin), "New"); };
  PullAfterEachCommand(change, [&](bool succeeded) {
    EXPECT_THAT(TextsOf(*card_, kPublic), testing::IsSubsetOf(before));
    const bool pin_was_reset = card_->VerifyPin(CKU_USER, AsBytes(kDefaultUserPin)) == CKR_OK;
    EXPECT_TRUE(pin_was_reset || !succeeded);
    // The default PIN is set after the wipe: whoever gets in with it finds no old record. Flags
    // 0x8040C say that the user PIN is to be changed, but not the SO PIN, which stays.
    if (pin_was_reset) {
      EXPECT_FALSE(card_->HasRecords(kPublic) || card_->HasRecords(kPrivate));
      EXPECT_EQ(card_->LabelText(), "New");
      EXPECT_EQ(InfoOf(*card_).flags, 0x8040CU);
    }

    // Another run completes what this one left.
    if (!succeeded) {
      ASSERT_EQ(change(), CKR_OK);
    }
    const sim::ChipMemory chip = token_.Snapshot();
    EXPECT_THAT(chip.files.at(sim::kPrivateEf), Each(0));
    EXPECT_NE(chip.private_keys.at(KeyPairFileId(1)).number, key.d);
  });
}

TEST_F(CardRecords, FailedFlushWritesNoEntryAndCanBeRepeated) {
  Stage(*card_, kPublic, "public");
  Stage(*card_, kPrivate, "private");
  const Bytes directory = token_.FileBytes(sim::kHeaderEf);
  token_.Inject({.ins = Ins::kUpdateBinary, .file = sim::kPrivateEf}, sim::Refuse(0x6581));
  EXPECT_EQ(card_->Flush(), CKR_DEVICE_ERROR);
  EXPECT_EQ(token_.FileBytes(sim::kHeaderEf), directory);
  // Staging is refused while a failed flush is pending. The repeated one writes both records
  // without a new login.
  EXPECT_EQ(TryToStage(kPublic, 1), CKR_DEVICE_ERROR);

  ASSERT_EQ(card_->Flush(), CKR_OK);
  EXPECT_TRUE(card_->IsCacheUsable(CardFileIndex::kPrivateArea));
  Reconnect();
  EXPECT_EQ(TextsOf(*card_, kPublic), (Texts{{0, "public"}}));
  EXPECT_EQ(TextsOf(*card_, kPrivate), (Texts{{0, "private"}}));
}

TEST_F(CardRecords, DirectoryIsWrittenAfterAnotherProgramLeftTheApplication) {
  Store(*card_, kPublic, "record");
  ASSERT_EQ(card_->SelectFile(sim::kMasterDf), CKR_OK);
  // Freeing changes the directory alone, so no write to a record area selects the application
  // again first.
  ASSERT_EQ(card_->FreeRecord(kPublic, 0), CKR_OK);
  EXPECT_THAT(FlushedWrites(), testing::Not(IsEmpty()));
}

TEST_F(CardRecords, DamagedEntriesHideAndEndangerNoOtherRecord) {
  Start({.public_size = 40});
  token_.Overwrite(sim::kPublicEf, 0, AsBytes("0123456789ABCDEFGHIJ"));
  // Far outside, sound, within the sound one, running past the end, and sound again.
  token_.Overwrite(sim::kHeaderEf, kPublicTable,
                   FromHex("FFFF FFFF  0000 0A00  0200 0200  2400 FFFF  0A00 0400"));
  Reconnect();
  EXPECT_EQ(TextsOf(*card_, kPublic), (Texts{{0, "0123456789"}, {2, "23"}, {10, "ABCD"}}));
  // Of 40 bytes, 0 to 13 belong to sound entries, and 36 to 39 to the one that runs past the end.
  // That leaves 14 to 35.
  EXPECT_EQ(InfoOf(*card_).ulFreePublicMemory, 22U);

  EXPECT_EQ(TryToStage(kPublic, 23), CKR_DEVICE_MEMORY);
  // Writing at 2 would damage the record at 0 that covers it, so the text moves to 14 even though
  // its length is unchanged.
  ASSERT_EQ(Rewrite(kPublic, 2, "xy"), CKR_OK);
  Store(*card_, kPublic, "new");
  Reconnect();
  EXPECT_EQ(TextsOf(*card_, kPublic),
            (Texts{{0, "0123456789"}, {10, "ABCD"}, {14, "xy"}, {16, "new"}}));
}

}  // namespace
}  // namespace qx::test
