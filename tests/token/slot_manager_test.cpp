// The slot manager's lookups, and what it makes of the bytes that other programs can write.
#include "token/slot_manager.h"

#include <gmock/gmock.h>

#include <sstream>

#include "platform/byte_writer.h"
#include "token/slot_host.h"

namespace qx {
namespace {

using sim::Announce;
using testing::ElementsAre;

const std::string kGuid = kEdition.guid;

// The shared table, with its layout written out by hand.
class RawTable {
 public:
  static constexpr size_t kRecordSize = 348;

  explicit RawTable(size_t size = 4088) {
    EXPECT_EQ(block_.Create(kGuid + "_slotmgr", size, false), PlatformResult::kOk);
  }

  static Bytes RecordFor(uint8_t slot, const std::string& path, uint8_t removals = 0) {
    Bytes record(kRecordSize);
    record[0] = slot;
    record[4] = path.empty() ? 0 : 1;
    record[44] = removals;
    std::ranges::copy("QXZalt VCR " + std::to_string(slot - 1), record.begin() + 52);
    std::ranges::copy(path, record.begin() + 85);
    return record;
  }

  MutableByteView Data() { return block_.Data(); }
  MutableByteView Record(size_t slot) {
    return Data().subspan(4 + (slot - 1) * kRecordSize, kRecordSize);
  }
  // After the room for 11 records, 16 bytes for each reader: the number of its last stay first.
  MutableByteView Ledger(size_t slot) { return Data().subspan(3832 + (slot - 1) * 16, 16); }
  // Writes the record, and counts a new stay if it shows a token, as the watcher would.
  void Show(uint8_t slot, const std::string& path, uint8_t removals = 0) {
    std::ranges::copy(RecordFor(slot, path, removals), Record(slot).begin());
    if (!path.empty()) ++Ledger(slot)[0];
  }
  Bytes Copy(size_t slot) { return {Record(slot).begin(), Record(slot).end()}; }
  uint32_t Sequence() const { return block_.Sequence(); }

 private:
  SharedBlock block_;
};

const ChildRole kSender("notice-sender", [](const ChildArguments& /*arguments*/) {
  ProcessNotifier channel;
  ASSERT_EQ(channel.Open(kGuid + "_process_notify"), PlatformResult::kOk);
  while (const auto line = ReadLineFromParent()) {
    ByteWriter message;
    std::istringstream numbers(*line);
    for (uint32_t number = 0; numbers >> number;) message.U32Le(number);
    EXPECT_EQ(channel.Send(0, message.View()), PlatformResult::kOk);
  }
});

void SendRegisteredMessage(WORD slot, WORD code, LPARAM param = 0) {
  const UINT message = RegisterWindowMessageA((kGuid + "_monitor_msg").c_str());
  SendMessageA(WatcherWindow(), message, MAKEWPARAM(code, slot), param);
}

TEST(SlotTable, ListsAndFindsSlots) {
  PluggedToken a(0, {});
  const PluggedToken b(1, {});
  const PluggedToken c(2, {});
  SlotHost host(Monitor::kOn);
  SlotManager& manager = host.Manager();
  a.Unplug();

  std::array<CK_SLOT_ID, 4> list{};
  CK_ULONG count = 1;
  EXPECT_EQ(manager.GetSlotList(true, list.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2U);
  EXPECT_EQ(manager.GetSlotList(true, list.data(), &count), CKR_OK);
  EXPECT_THAT(list, ElementsAre(2, 3, 0, 0));
  EXPECT_EQ(manager.GetSlotList(false, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 4U);
  EXPECT_EQ(manager.GetSlotList(false, list.data(), nullptr), CKR_ARGUMENTS_BAD);

  EXPECT_EQ(manager.FindByHandle(0), nullptr);
  EXPECT_EQ(manager.FindByHandle(5), nullptr);
  EXPECT_EQ(manager.FindSlotByReaderName("QXZalt VCR 3"), &host.At(4));
  EXPECT_EQ(manager.FindSlotByReaderName("QXZalt VCR"), nullptr);

  ASSERT_EQ(LoginUser(host.At(3)), CKR_OK);
  std::shared_ptr<ContainerObject> container;
  {
    const SlotLockGuard lock(host.At(3));
    ASSERT_EQ(host.At(3).CreateContainer("mail", container), CKR_OK);
  }
  manager.RefreshAllSlots();
  EXPECT_THAT(manager.FindSlotsWithContainer("mail"), ElementsAre(&host.At(3)));
}

TEST(SlotTable, RecordsHaveTheLayoutThatOtherProcessesExpect) {
  PluggedToken token(0, {});
  const SlotHost host(Monitor::kOn);
  RawTable table;
  EXPECT_THAT(table.Data().first(4), ElementsAre(4, 0, 0, 0));
  EXPECT_EQ(table.Copy(1), RawTable::RecordFor(1, token.Path()));
  EXPECT_EQ(table.Copy(4), RawTable::RecordFor(4, ""));
  // The first stay, and the bit of stay 1 for its acceptance.
  EXPECT_THAT(table.Ledger(1).first(8), ElementsAre(1, 0, 0, 0, 2, 0, 0, 0));
  EXPECT_THAT(table.Ledger(4).first(8), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(table.Sequence(), 2U);  // Written, then accepted.

  table.Record(1)[11] = 0x55;  // Among the login-value bytes.
  token.Unplug();
  EXPECT_EQ(table.Copy(1), RawTable::RecordFor(1, "", 1));
  EXPECT_THAT(table.Ledger(1).first(8), ElementsAre(1, 0, 0, 0, 2, 0, 0, 0));
  EXPECT_EQ(table.Sequence(), 3U);
}

TEST(SlotTable, LaterProcessAdoptsTheTableButAFirstOneWritesItAnew) {
  PluggedToken a(0, {.label = "A"});
  const PluggedToken b(1, {.label = "B"});
  Peer first(Monitor::kOn);
  a.Unplug();
  EXPECT_EQ(SlotHost(Monitor::kOff).Labels(), "- B - -");

  RawTable left_behind;
  left_behind.Record(3)[52] = 'q';
  EXPECT_EQ(SlotHost(Monitor::kOff).Labels(), "");
  first.Kill();
  EXPECT_EQ(SlotHost(Monitor::kOff).Labels(), "B - - -");
}

TEST(SlotTable, InitializeCanBeTriedAgain) {
  const PluggedToken token(0, {});
  CountingClients clients;
  SlotManager manager(clients);
  {
    const RawTable too_small(16);
    EXPECT_EQ(manager.Initialize(), CKR_GENERAL_ERROR);
    EXPECT_EQ(manager.FindByHandle(1), nullptr);
    EXPECT_TRUE(manager.GetSlots(false).empty());
  }
  EXPECT_EQ(manager.Initialize(), CKR_OK);
  EXPECT_EQ(manager.GetSlots(true).size(), 1U);
}

TEST(SlotTable, GarbageInTheTableIsSurvived) {
  PluggedToken token(0, {.label = "A"});
  SlotHost host(Monitor::kOn);
  RawTable table;

  // An endless count, no id that ends the scan, and no text with an end.
  std::ranges::fill(table.Data(), 0xFF);
  table.Record(2)[0] = 2;
  std::ranges::fill(table.Record(2).subspan(1, 3), 0);
  EXPECT_EQ(host.Manager().OccupantOf(2).value_or(Occupant()).device_path.size(), 260U);
  EXPECT_FALSE(host.Manager().OccupantOf(3));
  SendRegisteredMessage(2, SLOT_EVENT_TOKEN_INSERTED);
  SendRegisteredMessage(3, SLOT_EVENT_TOKEN_REMOVED);
  EXPECT_EQ(LoginUser(host.At(2)), CKR_TOKEN_NOT_RECOGNIZED);
  // The stay that the garbage shows, and none of the 2^32 - 1 that it counts before it.
  EXPECT_EQ(host.Events(1), "+2");
  EXPECT_EQ(host.Events(0), "");
  EXPECT_EQ(Peer(Monitor::kOff).Labels(), "");

  std::ranges::fill(table.Data(), 0);
  token.SwapFor({}, Announce::kAndWait);
  EXPECT_EQ(host.Events(0), "");
}

TEST(SlotTable, RegisteredMessageIsPassedOnAndCannotFakeAToken) {
  const PluggedToken token(0, {.label = "A"});
  SlotHost watcher(Monitor::kOn);
  Peer peer(Monitor::kOff);
  ASSERT_EQ(LoginUser(watcher.At(1)), CKR_OK);

  SendRegisteredMessage(0, SLOT_EVENT_TOKEN_REMOVED);
  SendRegisteredMessage(0xFFFF, SLOT_EVENT_TOKEN_INSERTED);
  SendRegisteredMessage(1, SLOT_EVENT_TOKEN_INSERTED);
  SendRegisteredMessage(2, SLOT_EVENT_TOKEN_INSERTED);
  SendRegisteredMessage(3, SLOT_EVENT_TOKEN_REMOVED);
  EXPECT_TRUE(watcher.At(1).IsUserLoggedIn());
  SendRegisteredMessage(9, SLOT_EVENT_PIN_LOCKED);
  SendRegisteredMessage(1, SLOT_EVENT_PIN_LOCKED, 77);
  EXPECT_FALSE(watcher.At(1).IsUserLoggedIn());

  // Each slot's own events keep their order. Arrivals and removals that the table does not bear
  // out are not reported.
  EXPECT_EQ(BySlot(watcher.Events(2)), BySlot("9:7 1:7(77)"));
  EXPECT_EQ(peer.Events(1), "1:7");
  EXPECT_EQ(watcher.Labels(), "A - - -");
  EXPECT_EQ(peer.Labels(), "A - - -");
}

TEST(SlotTable, MalformedNoticesAreIgnored) {
  SlotHost host(Monitor::kOff);
  ChildProcess sender(kSender);
  for (const char* notice :
       {"3 11 1 3 5", "1 12 0 1 0", "2 12 5 2 0", "6 12 4294967295 6 0", "3 4294967295 2 3 77"}) {
    sender.WriteLine(notice);
  }
  EXPECT_EQ(host.Events(1), "2:3(77)");
  EXPECT_EQ(sender.Wait(), 0U);
}

TEST(SlotTable, AnyNoticeMakesUpForALostInsertion) {
  SlotHost host(Monitor::kOff);
  const PluggedToken token(0, {.label = "A"}, Announce::kNever);
  RawTable().Show(2, token.Path());

  ChildProcess sender(kSender);
  sender.WriteLine("8 12 4 8 0");
  EXPECT_EQ(host.Events(2), "4:8 +2");
  EXPECT_EQ(host.Labels(), "- A - -");

  // It was only late, and is not reported twice.
  sender.WriteLine("1 12 2 1 0");
  sender.WriteLine("8 12 4 8 0");
  EXPECT_EQ(host.Events(1), "4:8");
}

// A listener that fell behind has missed some notice. Whatever made the slot follow the table in
// the end, the slot's changes are each reported once, in order. The test plays the watcher: it
// writes the table, and sends some of the notices.
struct LostNotices {
  LostNotices() {
    Show(a.Path(), 0);
    sender.WriteLine("8 12 4 8 0");  // Another slot's notice makes the process catch up.
    EXPECT_EQ(host.Events(2), "4:8 +2");
  }
  static void Show(const std::string& path, uint8_t removals) {
    RawTable().Show(2, path, removals);
  }

  SlotHost host{Monitor::kOff};
  const PluggedToken a{0, {.label = "A"}, Announce::kNever};
  const PluggedToken b{1, {.label = "B"}, Announce::kNever};
  ChildProcess sender{kSender};
};

struct LostNoticeCase {
  const char* name;
  void (*act)(LostNotices& machine);
  const char* reported;
  const char* labels;
};

void PrintTo(const LostNoticeCase& lost, std::ostream* out) { *out << lost.name; }

constexpr std::array kLostNoticeCases = {
    LostNoticeCase{"RemovalLostBeforeAnArrival",
                   [](LostNotices& machine) {
                     LostNotices::Show(machine.b.Path(), 1);
                     machine.sender.WriteLine("1 12 2 1 0");
                   },
                   "-2 +2", "- B - -"},
    LostNoticeCase{"RemovalLostAndFollowedByACall",
                   [](LostNotices& machine) {
                     LostNotices::Show("", 1);
                     { const SlotLockGuard lock(machine.host.At(2)); }
                     machine.sender.WriteLine("8 12 4 8 0");
                   },
                   "-2 4:8", "- - - -"},
    LostNoticeCase{"ArrivalLostWhileARemovalWaitsForTheSlot",
                   [](LostNotices& machine) {
                     Peer holder(Monitor::kOff);
                     holder.Hold(2);
                     LostNotices::Show("", 1);
                     machine.sender.WriteLine("8 12 4 8 0");  // Its catch-up waits for the slot.
                     EXPECT_EQ(machine.host.Events(1), "4:8");
                     LostNotices::Show(machine.b.Path(), 1);
                     machine.sender.WriteLine("2 12 2 2 0");  // Late. B's own notice is lost.
                     holder.Release(2);
                   },
                   "-2 +2", "- B - -"},
    LostNoticeCase{"RemovalLateAfterItsCatchUp",
                   [](LostNotices& machine) {
                     LostNotices::Show("", 1);
                     machine.sender.WriteLine("8 12 4 8 0");
                     EXPECT_EQ(machine.host.Events(2), "4:8 -2");
                     machine.sender.WriteLine("2 12 2 2 0");
                   },
                   "", "- - - -"},
};

class SlotTableLostNotices : public testing::TestWithParam<LostNoticeCase> {};

TEST_P(SlotTableLostNotices, AreMadeUpForOnceAndInOrder) {
  LostNotices machine;
  GetParam().act(machine);
  const size_t count = std::string_view(GetParam().reported).empty()
                           ? 0
                           : std::ranges::count(std::string_view(GetParam().reported), ' ') + 1;
  EXPECT_EQ(BySlot(machine.host.Events(count)), BySlot(GetParam().reported));
  EXPECT_FALSE(WaitUntil([&] { return !machine.host.Events(0).empty(); }, 1000));
  EXPECT_EQ(machine.host.Labels(), GetParam().labels);
}

INSTANTIATE_TEST_SUITE_P(, SlotTableLostNotices, testing::ValuesIn(kLostNoticeCases),
                         testing::PrintToStringParamName());

// Any local program can write the table. What it names there is opened only if it is a HID device,
// so it can lead to no file, pipe or share.
TEST(SlotTable, OpensNothingButAHidDeviceThatTheTableNames) {
  SlotHost host(Monitor::kOff);
  const std::string pipe_name = R"(\\.\pipe\)" + kGuid + "_not_a_token";
  const UniqueHandle pipe(CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 0, 0, 0, nullptr));
  ASSERT_TRUE(pipe);
  RawTable().Show(2, pipe_name);

  // Nothing there can give a customer code, so nobody reports the slot's stay or lists it.
  ChildProcess sender(kSender);
  sender.WriteLine("8 12 4 8 0");
  EXPECT_EQ(host.Events(1), "4:8");
  EXPECT_FALSE(WaitUntil([&] { return !host.Events(0).empty(); }, 1000));
  EXPECT_EQ(host.Present(), "");
  EXPECT_EQ(LoginUser(host.At(2)), CKR_TOKEN_NOT_RECOGNIZED);
  {
    // Erasing goes to the card without the checks of a login.
    const SlotLockGuard lock(host.At(2));
    EXPECT_NE(host.At(2).InitToken(AsBytes("87654321"), "label"), CKR_OK);
  }

  // A pipe that nobody has opened is still listening.
  EXPECT_FALSE(ConnectNamedPipe(pipe.Get(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
}

}  // namespace
}  // namespace qx
