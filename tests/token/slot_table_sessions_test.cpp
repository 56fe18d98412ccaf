// The shared slot table as processes of two logon sessions write it at once, each through its own
// copy. remote_desktop.sh runs this program.
#include <gmock/gmock.h>

#include <list>
#include <sstream>

#include "platform/edition_profile.h"
#include "support/remote_desktop.h"
#include "support/session_name_space.h"
#include "support/unlisted_sessions.h"
#include "token/shared_slot_table.h"

namespace qx {
namespace {

constexpr int kWrites = 300;

std::string PathOf(const std::optional<Occupant>& occupant) {
  return occupant ? occupant->device_path : "";
}

std::string DevicePath(CK_SLOT_ID slot, const std::string& what) {
  return "\\\\?\\hid#writer_" + std::to_string(slot) + '#' + what;
}

// Changes the record of its own slot in each of the ways that the library does, and reads it back
// each time. Answers with the number of read-backs that missed, then tells the occupant of any slot
// that it is asked about.
const ChildRole kWriter("slot writer", [](const ChildArguments& arguments) {
  const CK_SLOT_ID slot = std::stoul(arguments[0]);
  SharedSlotTable table;
  ASSERT_TRUE(table.Attach(/*first_process=*/false));
  WriteLineToParent(std::to_string(TerminalServices::System().OwnSessionId().value_or(~0U)));
  ASSERT_EQ(ReadLineFromParent(), "go");

  int misses = 0;
  const auto expect = [&](const std::string& path) {
    if (PathOf(table.OccupantOf(slot)) != path) ++misses;
  };
  for (int write = 0; write < kWrites; ++write) {
    const std::string path = DevicePath(slot, std::to_string(write));
    switch (write % 3) {
      case 0:
        EXPECT_EQ(table.SetDevice(slot, path), CKR_OK);
        expect(path);
        break;
      case 1:
        table.Restore(slot, path);
        expect(path);
        break;
      default:
        const std::optional<Occupant> arrival = table.OccupantOf(slot);
        if (arrival && table.TakeBack(slot, *arrival, "")) {
          expect("");
        } else {
          ++misses;  // It found its own arrival gone.
        }
    }
  }
  EXPECT_EQ(table.SetDevice(slot, DevicePath(slot, "last")), CKR_OK);
  WriteLineToParent(std::to_string(misses));
  while (const auto asked = ReadLineFromParent()) {
    WriteLineToParent(PathOf(table.OccupantOf(std::stoul(*asked))));
  }
});

TEST(SlotTableInTwoSessions, EveryWriteIsReadBackAndTheLastOfEachStays) {
  SharedSlotTable table;
  ASSERT_TRUE(table.Attach(/*first_process=*/true));
  table.Write({});

  std::list<ChildProcess> writers;
  for (const auto& [slot, desktop] :
       {std::pair(1, Desktop::kConsole), std::pair(2, Desktop::kRemote)}) {
    ChildProcess& writer =
        writers.emplace_back(kWriter, ChildArguments{std::to_string(slot)}, EnvironmentOf(desktop));
    EXPECT_EQ(writer.ReadLine(), std::to_string(SessionOf(desktop)));
  }
  for (ChildProcess& writer : writers) writer.WriteLine("go");
  for (ChildProcess& writer : writers) EXPECT_EQ(writer.ReadLine(), "0") << "read-backs missed";

  const std::vector<std::string> last = {DevicePath(1, "last"), DevicePath(2, "last")};
  for (ChildProcess& writer : writers) {
    EXPECT_THAT((std::vector{writer.Ask("1"), writer.Ask("2")}),
                testing::ElementsAre(last[0], last[1]));
  }
  EXPECT_EQ(PathOf(table.OccupantOf(1)), last[0]);
  EXPECT_EQ(PathOf(table.OccupantOf(2)), last[1]);
  for (ChildProcess& writer : writers) EXPECT_EQ(writer.Wait(), 0U);
}

// Does what it is told, one line at a time: "write", "set SLOT PATH", "get SLOT", and "fail" or
// "heal" for its own session lists. Answers each.
const ChildRole kTableUser("table user", [](const ChildArguments& /*arguments*/) {
  SharedSlotTable table;
  ASSERT_TRUE(table.Attach(/*first_process=*/false));
  WriteLineToParent("ready");
  while (const auto line = ReadLineFromParent()) {
    std::istringstream words(*line);
    std::string verb;
    CK_SLOT_ID slot = 0;
    std::string path;
    words >> verb >> slot >> path;
    if (verb == "set") {
      WriteLineToParent(std::to_string(table.SetDevice(slot, path)));
    } else if (verb == "get") {
      WriteLineToParent(PathOf(table.OccupantOf(slot)));
    } else {
      if (verb == "write") table.Write({});
      if (verb == "fail" || verb == "heal") {
        SetEnvironmentVariableA(kUnlistedSessionsVariable, verb == "fail" ? "1" : nullptr);
      }
      WriteLineToParent("done");
    }
  }
});

// Wine gives a process no objects of its own in any session but 0 and 1. This one keeps a copy of
// the table in session 2, from the outside.
constexpr uint32_t kThirdSession = 2;

class ThirdSession final : public TerminalServices {
 public:
  ThirdSession() {
    EXPECT_EQ(copy_.Create(std::string(kEdition.guid) + "_slotmgr", kTableSize, false),
              PlatformResult::kOk);
  }

  [[nodiscard]] std::optional<uint32_t> OwnSessionId() const override { return kThirdSession; }
  [[nodiscard]] bool IsRemoteSession() const override { return false; }
  [[nodiscard]] PlatformResult ListSessions(std::vector<uint32_t>& ids) const override {
    ids = {kConsoleSession, kRemoteSession, kThirdSession};
    return PlatformResult::kOk;
  }

 private:
  static constexpr size_t kTableSize = 4088;

  UniqueHandle name_space_ = MakeSessionNameSpace(kThirdSession);
  SharedBlock copy_{OsInfo::Current(), *this};
};

ChildEnvironment InSession(Desktop desktop, const std::string& listed) {
  ChildEnvironment environment = EnvironmentOf(desktop);
  environment["QX_SESSIONS"] = listed;
  return environment;
}

// The session of the writer whose push fails, and the order in which the late joiner, in the other
// session, is told of the sessions.
class SlotTableThroughAFailedPush
    : public testing::TestWithParam<std::tuple<Desktop, const char*>> {};

TEST_P(SlotTableThroughAFailedPush, ALateJoinerReadsTheNewestAndItsWriteKeepsTheChange) {
  const auto& [where, listed] = GetParam();
  const Desktop elsewhere = where == Desktop::kConsole ? Desktop::kRemote : Desktop::kConsole;
  const ThirdSession third;
  ChildProcess writer(kTableUser, {}, InSession(where, "0,1,2"));
  ASSERT_EQ(writer.ReadLine(), "ready");
  ASSERT_EQ(writer.Ask("write"), "done");

  const std::string first = DevicePath(1, "first");
  const std::string second = DevicePath(2, "second");
  ASSERT_EQ(writer.Ask("fail"), "done");
  ASSERT_EQ(writer.Ask("set 1 " + first), "0");

  // Of the two other copies, the writer's is the newest, whichever comes first in the list.
  ChildProcess late(kTableUser, {}, InSession(elsewhere, listed));
  ASSERT_EQ(late.ReadLine(), "ready");
  EXPECT_EQ(late.Ask("get 1"), first);

  // The writer cannot mend its push: the other's write must build on the newest copy, and so
  // must its next one, after another push of the writer that failed.
  const std::string third_path = DevicePath(3, "third");
  const std::string fourth = DevicePath(4, "fourth");
  ASSERT_EQ(late.Ask("set 2 " + second), "0");
  ASSERT_EQ(writer.Ask("set 3 " + third_path), "0");
  EXPECT_EQ(late.Ask("get 3"), "") << "the push should have failed";
  ASSERT_EQ(late.Ask("set 4 " + fourth), "0");
  for (ChildProcess* process : {&writer, &late}) {
    EXPECT_THAT((std::vector{process->Ask("get 1"), process->Ask("get 2"), process->Ask("get 3"),
                             process->Ask("get 4")}),
                testing::ElementsAre(first, second, third_path, fourth));
  }
}

std::string NameOfOrder(const testing::TestParamInfo<std::tuple<Desktop, const char*>>& info) {
  const auto& [where, listed] = info.param;
  std::string name = ShortNameOf(where) + "_Listing";
  for (const char* digit = listed; *digit != 0; ++digit) {
    if (*digit != ',') name += *digit;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(, SlotTableThroughAFailedPush,
                         testing::Combine(testing::Values(Desktop::kConsole, Desktop::kRemote),
                                          testing::Values("0,1,2", "2,1,0", "1,2,0")),
                         NameOfOrder);

}  // namespace
}  // namespace qx
