// One token as two logon sessions see it, each through its own copies of the caches.
#include "card/card_file_system.h"
#include "card/card_fixture.h"

namespace qx::test {
namespace {

using enum Area;
using sim::Ins;
using testing::IsEmpty;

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

 private:
  [[nodiscard]] std::optional<uint32_t> OwnSessionId() const override { return session_; }
  [[nodiscard]] bool IsRemoteSession() const override { return false; }
  [[nodiscard]] PlatformResult ListSessions(std::vector<uint32_t>& ids) const override {
    ids = {0, 1};
    return PlatformResult::kOk;
  }

  uint32_t session_;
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
