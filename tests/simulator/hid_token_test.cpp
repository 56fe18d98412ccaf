// The simulated token as a driver meets it: through SetupDi, CreateFileA and the HidD_ functions.
#include "simulator/hid_token.h"

#include "platform/windows.h"

#include <dbt.h>
#include <gmock/gmock.h>

#include <future>
#include <list>
#include <set>
#include <thread>

#include "simulator/windows/pipe_message.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/wait_until.h"
#include "tests/simulator/hid_client.h"

namespace qx::sim {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const Bytes kSelectPublicArea = FromHex("00A4 0000 02 A002");
const Bytes kReadFourBytes = FromHex("00B0 0000 04");
const Bytes kWriteFourBytes = FromHex("00D6 0000 04 01020304");
const Bytes kOk = FromHex("9000");

class SimulatedDevice : public testing::Test {
 protected:
  Client Connect() {
    token_.Plug();
    Client client(token_.Path());
    client.Ask(kSelectApplication);
    client.Ask(kSelectPublicArea);
    token_.ClearLog();
    return client;
  }

  HidToken token_;
};

TEST_F(SimulatedDevice, PluggedTokensAreListedInTheOrderOfTheirPorts) {
  EXPECT_THAT(ListedTokens(), IsEmpty());
  HidToken last(kPortCount - 1);
  last.SetProductId(0x5E32);
  last.Plug();
  token_.Plug();
  EXPECT_THAT(ListedTokens(), ElementsAre(token_.Path(), last.Path()));
  EXPECT_EQ(Client(token_.Path()).Attributes().ProductID, 0x5E31);
  EXPECT_EQ(Client(last.Path()).Attributes().ProductID, 0x5E32);

  token_.Unplug();
  EXPECT_THAT(ListedTokens(), ElementsAre(last.Path()));
  EXPECT_FALSE(Client(token_.Path()).IsOpen());
}

TEST_F(SimulatedDevice, UnpluggingKillsHandlesAndKeepsOnlyTheMemory) {
  Client old = Connect();
  Client unused(token_.Path());
  EXPECT_EQ(old.Ask(kWriteFourBytes), kOk);
  EXPECT_EQ(old.Ask(FromHex("0020 0000 10" + BytesToHex(PinValue(kUserPin)))), kOk);

  token_.Unplug();
  EXPECT_FALSE(old.Send(kReadFourBytes));
  token_.Plug();
  EXPECT_FALSE(old.Send(kReadFourBytes));
  EXPECT_FALSE(unused.Send(kReadFourBytes));
  EXPECT_FALSE(token_.IsVerified(kUserPinId));
  EXPECT_EQ(Client(token_.Path()).Ask(kReadFourBytes), FromHex("6986"));
  EXPECT_EQ(Connect().Ask(kReadFourBytes), FromHex("01020304 9000"));
}

TEST_F(SimulatedDevice, LongMessagesTravelInChunksAndDataWaitForGetResponse) {
  Client client = Connect();
  const std::string data(2 * 232, 'C');
  EXPECT_EQ(client.Ask(FromHex("00D6 0102 E8" + data)), kOk);
  EXPECT_EQ(client.Ask(FromHex("00B0 0102 E8")), FromHex(data + "9000"));
  EXPECT_EQ(token_.Log(Ins::kUpdateBinary).at(0).P1P2(), 0x0102);
  EXPECT_EQ(token_.Log(Ins::kUpdateBinary).at(0).file, kPublicEf);

  EXPECT_EQ(client.Ask(kSelectPublicArea), FromHex("610A"));
  EXPECT_EQ(client.Ask(FromHex("00C0 0000 0A")), FromHex("6208 8302A002 80024000 9000"));
  EXPECT_EQ(client.Ask(FromHex("00C0 0000 0A")), FromHex("6985"));
  EXPECT_EQ(token_.Count(), 5U);
}

TEST_F(SimulatedDevice, BadReportsAreRefusedAndAnAbandonedExchangeIsForgotten) {
  Client client = Connect();
  EXPECT_FALSE(client.Set(MakeReport("00 0005 0000 0005 00B0000004"), 64));
  for (const char* report : {
           "01 0005 0000 0005 00B0000004",     // Another report id.
           "00 0005 0000 0005 00B0000004 01",  // Litter after the chunk.
           "00 0005 0000 0004 00B00000",       // A chunk that stops short.
           "00 0004 0000 0005 00B0000004",     // A chunk beyond the total.
           "00 0064 0000 003B",                // A chunk beyond the report.
           "00 003F 003A 0005",                // No beginning.
           "00 0000 0000 0000",
       }) {
    EXPECT_FALSE(client.Set(MakeReport(report))) << report;
  }
  EXPECT_EQ(token_.Count(), 0U);

  EXPECT_TRUE(Client(token_.Path()).Set(MakeReport("00 0064 0000 003A 00D600005F")));
  EXPECT_TRUE(Client(token_.Path()).Send(FromHex("00B0 0000 E8")));
  EXPECT_NE(client.Get(), Report{});
  EXPECT_EQ(client.Ask(kReadFourBytes), FromHex("00000000 9000"));
}

TEST_F(SimulatedDevice, FaultsStrikeTheChosenCommandsOnly) {
  Client client = Connect();
  token_.Inject({.ins = Ins::kUpdateBinary, .file = kHeaderEf}, Refuse(0x6A00));
  token_.Inject({.ins = Ins::kUpdateBinary, .times = 2}, Refuse(0x6581));
  token_.Inject({.ins = Ins::kReadBinary, .skip = 1}, ResizeAnswer(2));
  EXPECT_EQ(client.Ask(kWriteFourBytes), FromHex("6581"));
  EXPECT_EQ(client.Ask(kWriteFourBytes), FromHex("6581"));
  EXPECT_EQ(client.Ask(kReadFourBytes), FromHex("00000000 9000"));
  EXPECT_EQ(client.Ask(kWriteFourBytes), kOk);
  EXPECT_EQ(client.Ask(kReadFourBytes), FromHex("0102 9000"));
  EXPECT_EQ(client.Ask(kReadFourBytes), FromHex("01020304 9000"));

  token_.Inject({.times = kAlways}, Garble(1));
  std::set<Bytes> answers;
  for (int i = 0; i < 20; ++i) answers.insert(client.Ask(kReadFourBytes));
  EXPECT_GT(answers.size(), 10U);
  token_.ClearFaults();
  EXPECT_EQ(client.Ask(kReadFourBytes), FromHex("01020304 9000"));
}

TEST_F(SimulatedDevice, AnAnswerCanBeLateMalformedOrMissing) {
  Client client = Connect();
  token_.Inject({}, NotReady(2));
  token_.Inject({}, AlterReports([](Report& report) { report[6] = 0x3B; }));
  token_.Inject({}, NeverAnswer());
  const auto three_polls = [&] {
    client.Send(kWriteFourBytes);
    return std::vector{client.Get(), client.Get(), client.Get()};
  };
  const Report none{};
  EXPECT_THAT(three_polls(), ElementsAre(none, none, MakeReport("00 0002 0000 0002 9000")));
  EXPECT_THAT(three_polls(), ElementsAre(MakeReport("00 0002 0000 003B 9000"), none, none));
  EXPECT_THAT(three_polls(), ElementsAre(none, none, none));
  token_.SetLatency(std::chrono::hours(1));
  EXPECT_THAT(three_polls(), ElementsAre(none, none, none));
}

TEST_F(SimulatedDevice, APulledTokenHasExecutedItsLastCommand) {
  for (const PullMoment moment : {PullMoment::kAnswerLost, PullMoment::kAnswerDelivered}) {
    token_.Restore(FormattedChip());
    Client client = Connect();
    token_.Inject({}, Pull(moment));
    EXPECT_EQ(client.Ask(kWriteFourBytes), moment == PullMoment::kAnswerLost ? Bytes() : kOk);
    EXPECT_FALSE(token_.IsPlugged());
    EXPECT_FALSE(client.Send(kReadFourBytes));
    EXPECT_EQ(token_.FileBytes(kPublicEf).at(3), 4);
  }
}

TEST_F(SimulatedDevice, ManyClientsCanOpenItAtOnce) {
  token_.Plug();
  std::list<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this] {
      std::list<Client> clients;
      for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(clients.emplace_back(token_.Path()).Attributes().VendorID, kVendorId);
      }
    });
  }
}

const ChildRole kWriter("writer", [](const ChildArguments& arguments) {
  ReadLineFromParent();
  Client(arguments[0]).Ask(kWriteFourBytes);
  WriteLineToParent("answered");
});

TEST_F(SimulatedDevice, AClientCanBeKilledAtAnExactCommand) {
  Client client = Connect();
  ChildProcess writer(kWriter, {token_.Path()});
  token_.OnCommand([&](const Exchange&) { writer.Kill(); });
  EXPECT_EQ(writer.Ask("go"), std::nullopt);
  token_.OnCommand(nullptr);
  EXPECT_EQ(client.Ask(kReadFourBytes), FromHex("01020304 9000"));
}

// A client that hangs up, or dies, while the token's thread is busy leaves its request in the pipe,
// to be read after later ones of other clients. Served then, it would take or spoil their answers.
TEST_F(SimulatedDevice, ARequestWhoseSenderHasGoneIsNotServed) {
  Client client = Connect();
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  token_.OnCommand(
      [released](const Exchange&) { released.wait_for(std::chrono::milliseconds(kPatienceMs)); });
  std::jthread busy([&] { EXPECT_EQ(client.Ask(kReadFourBytes), FromHex("00000000 9000")); });
  ASSERT_TRUE(WaitUntil([&] { return token_.Count() == 1; }));

  // Sent, and hung up on, while the token's thread is still busy with the other client.
  {
    const UniqueHandle gone(CreateFileA(token_.Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(gone);
    PipeMessage message{.call = PipeCall::kSetFeature,
                        .report = MakeReport("00 0009 0000 0009" + BytesToHex(kWriteFourBytes))};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(gone.Get(), &message, sizeof message, &written, nullptr));
  }
  release.set_value();
  busy.join();
  token_.OnCommand(nullptr);

  EXPECT_EQ(client.Ask(kReadFourBytes), FromHex("00000000 9000"));
  EXPECT_EQ(token_.Count(Ins::kUpdateBinary), 0U);
}

LRESULT CALLBACK ReportToParent(HWND window, UINT message, WPARAM event, LPARAM record) {
  if (message != WM_DEVICECHANGE && message != WM_POWERBROADCAST) {
    return DefWindowProcA(window, message, event, record);
  }
  std::string line = std::to_string(event);
  if (auto* device = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(record)) {
    line += std::string(" ") + CharLowerA(device->dbcc_name);
  }
  WriteLineToParent(line);
  return 0;
}

// It is busy until the parent says a word.
const ChildRole kWatcher("watcher", [](const ChildArguments&) {
  const WNDCLASSA window_class{.lpfnWndProc = ReportToParent,
                               .lpszClassName = "WNDCLS_4D2E8A61C3F94B07915E2AD6C0B7F358"};
  RegisterClassA(&window_class);
  CreateWindowExA(0, window_class.lpszClassName, "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                  nullptr);
  ReadLineFromParent();
  for (MSG message; GetMessageA(&message, nullptr, 0, 0) > 0;) DispatchMessageA(&message);
});

TEST_F(SimulatedDevice, ABusyWatcherGetsItsAnnouncementsLaterAndInOrder) {
  ChildProcess watcher(kWatcher);
  ASSERT_TRUE(WaitUntil([] { return WatcherCount() == 1; }));
  token_.Plug(Announce::kNoWait);
  token_.Unplug(Announce::kNever);
  AnnounceDevicesChanged(Announce::kNoWait);
  token_.Plug(Announce::kNever);
  token_.Unplug(Announce::kNoWait);

  EXPECT_EQ(watcher.Ask("go"), std::to_string(DBT_DEVICEARRIVAL) + " " + token_.Path());
  EXPECT_EQ(watcher.ReadLine(), std::to_string(DBT_DEVNODES_CHANGED));
  EXPECT_EQ(watcher.ReadLine(), std::to_string(DBT_DEVICEREMOVECOMPLETE) + " " + token_.Path());
  AnnouncePowerResume();
  EXPECT_EQ(watcher.ReadLine(), std::to_string(PBT_APMRESUMEAUTOMATIC));
}

TEST_F(SimulatedDevice, ADeadWatcherHoldsUpNobody) {
  ChildProcess watcher(kWatcher);
  ASSERT_TRUE(WaitUntil([] { return WatcherCount() == 1; }));
  token_.Plug(Announce::kNoWait);
  watcher.Kill();
  EXPECT_TRUE(WaitForAnnouncements());
}

const ChildRole kHost("host", [](const ChildArguments&) {
  HidToken token;
  token.Plug();
  WriteLineToParent("plugged");
  ReadLineFromParent();
});

TEST_F(SimulatedDevice, APortIsFreeAgainWhenItsHostHasDied) {
  ChildProcess host(kHost);
  ASSERT_EQ(host.ReadLine(), "plugged");
  EXPECT_THROW(token_.Plug(), std::runtime_error);
  host.Kill();
  EXPECT_EQ(Connect().Ask(kReadFourBytes), FromHex("00000000 9000"));
}

}  // namespace
}  // namespace qx::sim
