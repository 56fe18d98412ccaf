#include "platform/shared_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/copy_mender.h"
#include "platform/scope_exit.h"
#include "platform/system_library.h"
#include "platform/test_names.h"
#include "support/child_process.h"
#include "support/session_name_space.h"
#include "support/wait_until.h"

namespace qx {
namespace {

using enum PlatformResult;
using enum SharedBlock::Direction;

// With the header, exactly one page: a copy that is a byte too long crashes.
constexpr size_t kSize = 4088;
constexpr uint32_t kCountsPerProcess = 200;

void Count(SharedBlock& block) {
  for (uint32_t i = 0; i < kCountsPerProcess; ++i) {
    const SharedBlockLockGuard lock(block);
    ASSERT_TRUE(lock);
    const uint8_t before = block.Data().back();
    SwitchToThread();
    block.Data().back() = static_cast<uint8_t>(before + 1);
    block.Publish();
  }
}

const ChildRole kCounter("counter", [](const ChildArguments& arguments) {
  SharedBlock block;
  ASSERT_EQ(block.Open(arguments[0], false), kOk);
  WriteLineToParent("ready");
  Count(block);
});

OsInfo WindowsNt(DWORD major, DWORD minor) {
  return {{sizeof(OSVERSIONINFOA), major, minor, 0, VER_PLATFORM_WIN32_NT}, false};
}

// A process in one of the sessions 0 to 3, and its view of the block.
struct Session final : TerminalServices {
  explicit Session(uint32_t session_id, OsInfo os = WindowsNt(6, 1))
      : id(session_id), block(os, *this) {}

  [[nodiscard]] std::optional<uint32_t> OwnSessionId() const override { return id; }
  [[nodiscard]] bool IsRemoteSession() const override { return false; }
  [[nodiscard]] PlatformResult ListSessions(std::vector<uint32_t>& ids) const override {
    ids = listed;
    return list_result;
  }

  void Create(size_t size = kSize) { ASSERT_EQ(block.Create(NameOfThisTest(), size, false), kOk); }

  // Changes this session's copy only.
  void Fill(char byte, uint32_t sequence) {
    std::ranges::fill(block.Data(), byte);
    while (block.Sequence() < sequence) block.RaiseSequence();
  }

  // The one byte that fills the copy, and the sequence: "a7".
  [[nodiscard]] std::string State() const {
    const auto [lowest, highest] = std::ranges::minmax(block.Data());
    const char byte = lowest == 0 ? '-' : static_cast<char>(lowest);
    return lowest == highest ? byte + std::to_string(block.Sequence()) : "torn";
  }

  void ForgeDataSize(uint32_t size) const {
    const auto mapping =
        FileMapping::Open("Session\\" + std::to_string(id) + '\\' + NameOfThisTest() + "_shm");
    if (!mapping) FAIL();
    std::memcpy(mapping->View().data(), &size, sizeof size);
  }

  // Changes one byte of this session's copy, as a writer does.
  PlatformResult Write(size_t at, char byte) {
    const SharedBlockLockGuard lock(block);
    EXPECT_TRUE(lock);
    block.CatchUp();
    block.Data()[at] = static_cast<uint8_t>(byte);
    return block.Publish();
  }

  [[nodiscard]] std::string Prefix(size_t count) const {
    std::string bytes;
    for (const uint8_t byte : block.Data().first(count)) {
      bytes += byte == 0 ? '-' : static_cast<char>(byte);
    }
    return bytes;
  }

  uint32_t id;
  std::vector<uint32_t> listed = {0, 1, 2, 3};
  PlatformResult list_result = kOk;
  SharedBlock block;
};

class SharedBlocks : public testing::Test {
 protected:
  const std::string name_ = NameOfThisTest();
  const std::array<UniqueHandle, 2> name_spaces_ = {MakeSessionNameSpace(2),
                                                    MakeSessionNameSpace(3)};
  // Starts the mender once, and makes a change in the writer's copy whose push misses session 2:
  // the writer's session lists fail, until the caller lets them succeed.
  void FailAPushToSessionTwo(Session& writer) {
    if (!mender_) {
      ASSERT_TRUE(mender_.emplace().Start());
    }
    writer.Create();
    two_.Create();
    writer.list_result = kUnavailable;
    EXPECT_EQ(writer.Write(0, 'a'), kUnavailable);
    EXPECT_EQ(two_.Prefix(1), "-") << "the push should have failed";
  }

  Session service_{0};
  Session one_{1};
  Session two_{2};
  Session three_{3};
  std::optional<CopyMender> mender_;  // Stops before the blocks go.
};

TEST_F(SharedBlocks, ProcessesSeeEachOthersChangesAndLoseNone) {
  SharedBlock block;
  ASSERT_EQ(block.Create(name_, kSize, false), kOk);
  ChildProcess child(kCounter, {name_});
  ASSERT_EQ(child.ReadLine(), "ready");
  Count(block);
  EXPECT_EQ(child.Wait(), 0U);
  EXPECT_EQ(block.Sequence(), 2 * kCountsPerProcess);
  EXPECT_EQ(block.Data().back(), 2 * kCountsPerProcess % 256);
}

TEST_F(SharedBlocks, ABlockKeepsItsSizeAndContentsUntilItsLastUserCloses) {
  one_.Create();
  one_.Fill('a', 7);
  Session later(1);
  later.Create(16);
  EXPECT_EQ(later.block.Data().size(), kSize);
  one_.block.Close();
  EXPECT_EQ(later.State(), "a7");

  two_.Create();
  ASSERT_EQ(one_.block.Open(name_, /*reset_sequence=*/true), kOk);
  EXPECT_EQ(later.State(), "a0");
  EXPECT_EQ(two_.State(), "a0") << "another session's copy would pass for the newer one";
  two_.block.Close();

  one_.block.Close();
  later.block.Close();
  EXPECT_EQ(one_.block.Open(name_, false), kUnavailable);
  one_.Create();
  EXPECT_EQ(one_.State(), "-0");
}

TEST_F(SharedBlocks, AFailedAttachLeavesNothingOpen) {
  SharedBlock& block = one_.block;
  EXPECT_EQ(block.Create("", kSize, false), kBadArgument);
  EXPECT_EQ(block.Create(name_, 0, false), kBadArgument);
  EXPECT_EQ(block.Create(name_, 0xFFFFFFFC, false), kBadArgument);

  two_.Create();
  EXPECT_EQ(block.Open(name_, false), kUnavailable) << "only another session has a copy";
  EXPECT_EQ(block.Lock(), kUnavailable);

  const auto orphan = FileMapping::Create("Session\\1\\orphan_shm", 16);
  ASSERT_TRUE(orphan);
  EXPECT_EQ(block.Open("orphan", false), kUnavailable) << "it has no mutex";
  EXPECT_FALSE(block.IsAttached());
}

TEST_F(SharedBlocks, ANewCopyIsPulledAndAChangeIsPushedUnderAnUnbrokenHold) {
  service_.Create();
  service_.Fill('a', 7);
  one_.Create();
  three_.Create();
  EXPECT_EQ(three_.State(), "a7");

  const SharedBlockLockGuard lock(one_.block);
  EXPECT_EQ(one_.block.Replicate(kPull), kOk) << "every copy could be looked at";
  one_.Fill('b', 7);
  one_.block.Publish();
  EXPECT_EQ(service_.State(), "b8");
  EXPECT_EQ(three_.State(), "b8");

  EXPECT_EQ(one_.block.SyncFromNewestSession(), kOk);
  const auto try_lock = [&] { return three_.block.Lock({.timeout_ms = 0}); };
  EXPECT_EQ(std::async(std::launch::async, try_lock).get(), kUnavailable);
}

TEST_F(SharedBlocks, SyncBringsAllCopiesToTheNewestWhereverItIs) {
  const std::array all = {&service_, &one_, &two_, &three_};
  for (Session* session : all) session->Create();
  const auto sync_gives = [&](std::string_view state) {
    EXPECT_EQ(one_.block.SyncFromNewestSession(), kOk);
    for (const Session* session : all) EXPECT_EQ(session->State(), state) << session->id;
  };
  one_.Fill('a', 7);
  two_.Fill('b', 9);
  three_.Fill('c', 9);
  sync_gives("c9");

  service_.Fill('s', 11);
  one_.Fill('a', 10);
  sync_gives("s11");

  one_.Fill('a', 12);
  sync_gives("a12");
}

// As a writer leaves them that dies in the middle of a push.
TEST_F(SharedBlocks, WhoeverTakesOverTheLockOfADeadOwnerFirstBringsAllCopiesToTheNewest) {
  for (Session* session : {&service_, &one_, &two_}) session->Create();
  two_.Fill('b', 9);
  std::thread([&] { ASSERT_EQ(two_.block.Lock(), kOk); }).join();
  const SharedBlockLockGuard lock(service_.block);
  EXPECT_EQ(service_.State(), "b9");
  EXPECT_EQ(one_.State(), "b9");
}

TEST_F(SharedBlocks, NothingIsCopiedWithoutASessionListOrBeforeVista) {
  one_.Create();
  two_.Create();
  one_.Fill('a', 1);
  for (const PlatformResult failure : {kNotFound, kUnavailable}) {
    one_.list_result = failure;
    EXPECT_EQ(one_.block.Replicate(kPush), failure);
    EXPECT_EQ(one_.block.SyncFromNewestSession(), failure);
  }

  Session old(1, WindowsNt(5, 1));
  old.Create();
  old.Fill('x', 5);
  EXPECT_EQ(old.block.Replicate(kPush), kOk);
  EXPECT_EQ(old.block.SyncFromNewestSession(), kOk);
  EXPECT_EQ(two_.State(), "-0");
}

TEST_F(SharedBlocks, AForgedSizeNeverLeadsBeyondWhatIsMapped) {
  two_.Create(kSize);
  two_.Fill('b', 9);
  two_.ForgeDataSize(3 * kSize);
  Session later(2);
  later.Create();
  EXPECT_EQ(later.block.Data().size(), kSize);

  one_.Create(3 * kSize);
  EXPECT_EQ(one_.State(), "-0");
  one_.Fill('a', 1);
  EXPECT_EQ(one_.block.Replicate(kPush), kOk) << "a copy of another size is another block";
  EXPECT_EQ(one_.block.SyncFromNewestSession(), kOk);
  EXPECT_EQ(one_.State(), "a1");
  EXPECT_EQ(two_.State(), "b9");
}

// Nothing is pushed to session 2 while session 1's lists fail.
TEST_F(SharedBlocks, AWriterOfAStaleCopyFirstTakesUpTheNewestSoThatNoChangeIsLost) {
  one_.Create();
  two_.Create();
  one_.list_result = kUnavailable;
  EXPECT_EQ(one_.Write(0, 'a'), kUnavailable);
  EXPECT_EQ(two_.Prefix(2), "--") << "the push should have failed";

  EXPECT_EQ(two_.Write(1, 'b'), kOk);
  EXPECT_EQ(two_.Prefix(2), "ab");
  EXPECT_EQ(one_.Prefix(2), "ab");
  EXPECT_EQ(one_.block.Sequence(), two_.block.Sequence());
}

// A late joiner may be listed before or after either of the sessions whose copies differ.
TEST_F(SharedBlocks, ANewCopyTakesTheNewestWhicheverOrderTheSessionsAreListedIn) {
  const std::array<std::vector<uint32_t>, 3> orders = {{{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}}};
  for (const std::vector<uint32_t>& order : orders) {
    one_.Create();
    two_.Create();
    one_.Fill('a', 7);
    two_.Fill('b', 9);
    three_.listed = order;
    three_.Create();
    EXPECT_EQ(three_.State(), "b9") << "listed as " << testing::PrintToString(order);
    for (Session* session : {&one_, &two_, &three_}) session->block.Close();
  }
}

TEST_F(SharedBlocks, APushThatFailedIsMadeUpForWithoutAnotherWrite) {
  FailAPushToSessionTwo(one_);
  Sleep(3 * CopyMender::kRetryPauseMs);
  EXPECT_EQ(two_.Prefix(1), "-") << "the mender cannot do better than the writer";

  one_.list_result = kOk;
  EXPECT_TRUE(WaitUntil([&] { return two_.Prefix(1) == "a"; }, 2000));
  EXPECT_EQ(two_.block.Sequence(), one_.block.Sequence());
}

// The writer lives on pages of its own, which nobody may read once it has gone: a mender that still
// held the block would kill the process.
TEST_F(SharedBlocks, TheMenderNeverTouchesABlockOnceItIsDestroyed) {
  void* const pages =
      VirtualAlloc(nullptr, sizeof(Session), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(pages, nullptr);
  const ScopeExit release([pages] { VirtualFree(pages, 0, MEM_RELEASE); });
  Session* const writer = std::construct_at(static_cast<Session*>(pages), 1);
  FailAPushToSessionTwo(*writer);  // Its lists go on failing, so the mender keeps trying.

  std::destroy_at(writer);
  DWORD was = 0;
  ASSERT_TRUE(VirtualProtect(pages, sizeof(Session), PAGE_NOACCESS, &was));
  Sleep(5 * CopyMender::kRetryPauseMs);
  FailAPushToSessionTwo(one_);
  one_.list_result = kOk;
  EXPECT_TRUE(WaitUntil([&] { return two_.Prefix(1) == "a"; }, 2000)) << "the mender goes on";
}

}  // namespace
}  // namespace qx
