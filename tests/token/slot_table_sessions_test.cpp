// The shared slot table as processes of two logon sessions write it at once, each through its own
// copy. remote_desktop.sh runs this program.
#include <gmock/gmock.h>

#include <list>

#include "support/remote_desktop.h"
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

}  // namespace
}  // namespace qx
