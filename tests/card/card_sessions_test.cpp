// One token as two logon sessions see it, each through its own copies of the caches.
#include <atomic>

#include "card/card_file_system.h"
#include "card/card_fixture.h"

namespace qx::test {
namespace {

using enum Area;
using sim::Ins;
using testing::IsEmpty;
using testing::Not;

// A process in session 0 or 1, the two for which Wine has name spaces.
class Process final : private HidCard, private TerminalServices {
 public:
  Process(uint32_t session, CardOwner& slot, const std::string& path)
      : HidCard(slot, path, /*first_process=*/false),
        session_(session),
        files_(*this, slot, /*first_process=*/false, *this) {
    EXPECT_EQ(Open(), CKR_OK);
    EXPECT_EQ(SelectApplication(), CKR_OK);
  }

  CardFileSystem& Files() { return files_; }

  // As a slot does it: the caches are opened only when they are not usable.
  Texts Read() {
    if (!files_.IsUsable(CardFileIndex::kPublicArea)) {
      EXPECT_EQ(files_.Open(/*announce=*/false), CKR_OK);
    }
    Texts texts;
    for (const auto& [at, bytes] : files_.View(kPublic).RecordMap()) texts[at] = AsText(bytes);
    return texts;
  }

  CK_RV Add(std::string_view text) {
    Read();
    RecordOffset offset = 0;
    const CK_RV rv = files_.AllocateRecord(kPublic, AsBytes(text), offset);
    return rv == CKR_OK ? files_.Flush() : rv;
  }

  // From now on, this process cannot list the sessions, and so reaches no other session's copy.
  void LoseSessionList() { list_result_ = PlatformResult::kUnavailable; }
  // Or it is told only of its own session, and does not know what it misses.
  void SeeOwnSessionOnly() { own_only_ = true; }

 private:
  [[nodiscard]] std::optional<uint32_t> OwnSessionId() const override { return session_; }
  [[nodiscard]] bool IsRemoteSession() const override { return false; }
  [[nodiscard]] PlatformResult ListSessions(std::vector<uint32_t>& ids) const override {
    ids = own_only_ ? std::vector{session_} : std::vector<uint32_t>{0, 1};
    return list_result_;
  }

  uint32_t session_;
  std::atomic<PlatformResult> list_result_ = PlatformResult::kOk;
  std::atomic<bool> own_only_ = false;
  CardFileSystem files_;
};

class CardSessions : public CardFixture {
 protected:
  Process service_{0, slot_, token_.Path()};
  Process desktop_{1, slot_, token_.Path()};
};

TEST_F(CardSessions, ShareOneReadingAndEveryChange) {
  ASSERT_EQ(service_.Add("one"), CKR_OK);
  token_.ClearLog();
  ASSERT_EQ(desktop_.Add("two"), CKR_OK);
  ASSERT_EQ(service_.Add("six"), CKR_OK);
  EXPECT_EQ(desktop_.Read(), (Texts{{0, "one"}, {3, "two"}, {6, "six"}}));
  EXPECT_THAT(TakeTransfers(Ins::kReadBinary), IsEmpty());
}

TEST_F(CardSessions, UnfinishedWriteSendsTheOtherSessionBackToTheCard) {
  EXPECT_THAT(desktop_.Read(), IsEmpty());
  token_.Inject({.ins = Ins::kUpdateBinary, .file = sim::kHeaderEf},
                sim::AlterAnswer([](Bytes& answer) { answer.resize(1); }));
  ASSERT_EQ(service_.Add("one"), CKR_DEVICE_ERROR);

  ASSERT_EQ(desktop_.Add("two"), CKR_OK);
  EXPECT_EQ(service_.Read(), (Texts{{0, "one"}, {3, "two"}}));
}

// The other session's ledger is cleared, but nothing after the card write reaches it, and no mender
// runs: that session reads the card again.
TEST_F(CardSessions, SessionThatMissedWhatFollowedACardWriteReadsTheCard) {
  ASSERT_EQ(service_.Add("one"), CKR_OK);
  EXPECT_EQ(desktop_.Read(), (Texts{{0, "one"}}));
  token_.Inject({.ins = Ins::kUpdateBinary},
                sim::AlterAnswer([this](Bytes& /*answer*/) { service_.LoseSessionList(); }));
  ASSERT_EQ(service_.Add("two"), CKR_OK);

  token_.ClearLog();
  EXPECT_EQ(desktop_.Read(), (Texts{{0, "one"}, {3, "two"}}));
  EXPECT_THAT(TakeTransfers(Ins::kReadBinary), Not(IsEmpty()));
  ASSERT_EQ(desktop_.Add("six"), CKR_OK);
  EXPECT_EQ(service_.Read(), (Texts{{0, "one"}, {3, "two"}, {6, "six"}}));
}

// A writer that is not told of the other session leaves it with a ledger that still vouches for
// the images before. The first write there finds the newer ledger before it touches the card.
TEST_F(CardSessions, WriteOfAStaleSessionChangesNothingUntilItHasCaughtUp) {
  ASSERT_EQ(service_.Add("one"), CKR_OK);
  EXPECT_EQ(desktop_.Read(), (Texts{{0, "one"}}));
  service_.SeeOwnSessionOnly();
  ASSERT_EQ(service_.Add("two"), CKR_OK);
  EXPECT_EQ(desktop_.Read(), (Texts{{0, "one"}})) << "the other session should know nothing";

  token_.ClearLog();
  EXPECT_EQ(desktop_.Add("six"), CKR_DEVICE_ERROR);
  EXPECT_THAT(TakeTransfers(Ins::kUpdateBinary), IsEmpty());
  ASSERT_EQ(desktop_.Add("six"), CKR_OK);
  EXPECT_EQ(desktop_.Read(), (Texts{{0, "one"}, {3, "two"}, {6, "six"}}));
  EXPECT_EQ(service_.Read(), (Texts{{0, "one"}, {3, "two"}, {6, "six"}}));
}

// Where the ledger of the other session cannot be cleared, that session would go on trusting its
// images of what changes.
TEST_F(CardSessions, NoCardWriteWithoutTheOtherSessionsLedger) {
  ASSERT_EQ(service_.Add("one"), CKR_OK);
  EXPECT_EQ(desktop_.Read(), (Texts{{0, "one"}}));
  service_.LoseSessionList();
  token_.ClearLog();
  EXPECT_EQ(service_.Add("two"), CKR_FUNCTION_FAILED);
  EXPECT_THAT(TakeTransfers(Ins::kUpdateBinary), IsEmpty());
  EXPECT_EQ(desktop_.Read(), (Texts{{0, "one"}}));
}

// Formatting waits only for the processes of its own session to let go.
TEST_F(CardSessions, SessionThatKeptItsCachesFollowsAFormatToAnotherSize) {
  ASSERT_EQ(desktop_.Add("old"), CKR_OK);
  ASSERT_EQ(service_.Files().ReleaseCardCaches(), CKR_OK);
  EXPECT_FALSE(desktop_.Files().IsUsable(CardFileIndex::kDirectory));

  token_.Restore(sim::FormattedChip({.public_size = 100}, token_.Snapshot()));
  const auto header = ByteReader(token_.FileBytes(sim::kHeaderEf)).Read<CardHeader>();
  ASSERT_EQ(service_.Files().CreateCaches(header), CKR_OK);
  ASSERT_EQ(service_.Add("new"), CKR_OK);
  EXPECT_EQ(desktop_.Read(), (Texts{{0, "new"}}));
  EXPECT_EQ(desktop_.Files().View(kPublic).FreeBytes(), 97U);
}

}  // namespace
}  // namespace qx::test
