// The dialogs as real windows, opened by the shipped DLL for calls that come through CryptoAPI.
#include <atomic>
#include <functional>
#include <future>

#include "platform/edition_profile.h"
#include "platform/named_mutex.h"
#include "platform/simple_event.h"
#include "support/csp_test.h"
#include "support/peer.h"
#include "ui/dialog_driver.h"
#include "ui/resources/resource_ids.h"

// A block of its own, because it needs the Windows types.
#include <commctrl.h>

namespace qx::test {
namespace {

using testing::ElementsAre;

constexpr const char* kPinTitle = "Verify User PIN";
constexpr const char* kMessageCaption = "Initial Password Verfication";

class DialogTest : public CspTest {
 protected:
  void SetUp() override {
    CspTest::SetUp();
    Import(NewContainer("box"), PrivateKeyBlob(TestKey(0), CALG_RSA_SIGN));
    Logout();
    context = Acquire("box", 0);
  }

  void TearDown() override {
    context = {};
    CspTest::TearDown();
  }

  // The call waits on a thread of its own while the test works its dialog.
  std::future<LONG> BeginSigning() {
    return std::async(std::launch::async,
                      [this] { return TrySignHash(HashOf(context, AsBytes("x")), AT_SIGNATURE); });
  }

  std::future<LONG> BeginOpening(ContextHandle& opened) {
    return std::async(std::launch::async, [&opened] { return TryAcquire("box", 0, &opened); });
  }

  static void Submit(const DialogDriver& dialog, std::string_view pin) {
    dialog.Type(IDC_PIN_FIELD, pin);
    dialog.Press(IDC_PIN_FIELD, VK_RETURN);
  }

  // Another token that has the same container, with another key.
  void AddRival(sim::HidToken& rival) {
    Pkcs11Client other;
    other.slot = PlugIn(rival);
    other.OpenSession();
    other.Login();
    other.Create(PrivateKeyTemplate(TestKey(1)) +
                 Attrs{{CKA_DECRYPT, false}, {CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul("box")}});
  }

  static std::vector<std::string> Column(const DialogDriver& dialog, int column) {
    std::vector<std::string> cells;
    HWND list = dialog.Control(IDC_TOKEN_LIST);
    for (int row = 0; row < ListView_GetItemCount(list); ++row) {
      std::array<char, 64> text{};
      ListView_GetItemText(list, row, column, text.data(), text.size());
      cells.emplace_back(text.data());
    }
    return cells;
  }

  static void Select(const DialogDriver& dialog, int row, bool selected) {
    ListView_SetItemState(dialog.Control(IDC_TOKEN_LIST), row, selected ? LVIS_SELECTED : 0,
                          LVIS_SELECTED);
  }

  ContextHandle context;
};

// A window thread of the host, with the foreground. Once blocked it handles no message until its
// wait ends, as when it calls for a token that another of the host's threads holds.
class ForegroundThread {
 public:
  using Wait = std::function<PlatformResult()>;

  ForegroundThread() : thread_(std::async(std::launch::async, [this] { return Run(); })) {
    EXPECT_TRUE(WaitUntil([this] {
      HWND window = window_;
      return window != nullptr && GetForegroundWindow() == window;
    }));
  }
  ForegroundThread(const ForegroundThread&) = delete;
  ForegroundThread& operator=(const ForegroundThread&) = delete;
  ~ForegroundThread() {
    if (!blocked_) Block([] { return PlatformResult::kOk; });
  }

  // Returns once the thread has stopped handling messages.
  void Block(Wait wait) {
    wait_ = std::move(wait);
    blocked_ = true;
    EXPECT_TRUE(WaitUntil([this] { return waiting_.load(); }));
  }
  // Whether the wait ended before the thread's patience did.
  [[nodiscard]] PlatformResult Result() { return thread_.get(); }

 private:
  PlatformResult Run() {
    HWND window = CreateWindowExA(0, "STATIC", "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                  200, nullptr, nullptr, nullptr, nullptr);
    SetForegroundWindow(window);
    window_ = window;
    while (!blocked_) {
      HandleMessages();
      Sleep(5);
    }
    waiting_ = true;
    const PlatformResult result = wait_();
    HandleMessages();
    DestroyWindow(window);
    return result;
  }

  static void HandleMessages() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
  }

  std::atomic<HWND> window_ = nullptr;
  std::atomic<bool> blocked_ = false;
  std::atomic<bool> waiting_ = false;
  Wait wait_;
  std::future<PlatformResult> thread_;
};

using PinDialog = DialogTest;
using TokenDialog = DialogTest;

TEST_F(PinDialog, CountsWrongPinsAndLogsInWithTheRightOne) {
  auto signing = BeginSigning();
  const DialogDriver dialog(kPinTitle);
  dialog.Type(IDC_PIN_FIELD, "123");
  EXPECT_FALSE(dialog.IsEnabled(IDC_LOGIN));
  dialog.Type(IDC_PIN_FIELD, "4");
  EXPECT_TRUE(dialog.IsEnabled(IDC_LOGIN));
  dialog.Type(IDC_PIN_FIELD, "567890123456789");
  EXPECT_EQ(GetWindowTextLengthA(dialog.Control(IDC_PIN_FIELD)), 16);

  dialog.Click(IDC_LOGIN);
  EXPECT_EQ(DialogDriver::Acknowledge(kMessageCaption), "User Pin is Wrong! Retry times : 9");
  EXPECT_EQ(GetWindowTextLengthA(dialog.Control(IDC_PIN_FIELD)), 0);
  EXPECT_FALSE(dialog.IsEnabled(IDC_LOGIN));

  Submit(dialog, sim::kUserPin);
  EXPECT_EQ(signing.get(), kOk);
  EXPECT_EQ(State(), CKS_RW_USER_FUNCTIONS);
}

TEST_F(PinDialog, EveryWayOutWithoutALoginIsACancellation) {
  const std::vector<std::function<void(const DialogDriver&)>> ways = {
      [](const DialogDriver& dialog) { dialog.Click(IDC_PIN_CANCEL); },
      [](const DialogDriver& dialog) { dialog.Press(IDC_PIN_FIELD, VK_ESCAPE); },
      [](const DialogDriver& dialog) { dialog.Close(); },
  };
  token.ClearLog();
  for (const auto& leave : ways) {
    auto signing = BeginSigning();
    const DialogDriver dialog(kPinTitle);
    // Neither of these may end the dialog.
    Submit(dialog, "123");
    dialog.Click(IDOK);
    leave(dialog);
    EXPECT_EQ(signing.get(), SCARD_W_CANCELLED_BY_USER);
  }
  EXPECT_EQ(token.Count(sim::Ins::kVerify), 0U);
}

TEST_F(PinDialog, OnlyABlockedPinIsShownAndAnnouncedAsBlocked) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(TryLogin(CKU_USER, "wrong"), CKR_PIN_INCORRECT);
  Peer peer;
  auto signing = BeginSigning();
  const DialogDriver dialog(kPinTitle);

  token.Inject({.ins = sim::Ins::kGetData}, sim::Refuse(sim::sw::kMemoryFailure));
  Submit(dialog, "wrong");
  EXPECT_THAT(DialogDriver::Acknowledge(kMessageCaption),
              testing::StartsWith("Some unknown error has occured"));
  for (const std::string_view pin : {std::string_view("wrong"), sim::kUserPin}) {
    Submit(dialog, pin);
    EXPECT_EQ(DialogDriver::Acknowledge(kMessageCaption), "USBKEY PIN has been blocked!");
  }
  dialog.Close();
  EXPECT_EQ(signing.get(), SCARD_W_CANCELLED_BY_USER);

  ASSERT_EQ(vendor->V_AruZezadAzeru(slot, 0, 0, 0, "end of the events"), CKR_OK);
  EXPECT_THAT(peer.EventsUntil(SLOT_EVENT_LABEL_CHANGED),
              ElementsAre(Event{SLOT_EVENT_PIN_LOCKED}, Event{SLOT_EVENT_PIN_LOCKED},
                          Event{SLOT_EVENT_LABEL_CHANGED}));
}

TEST_F(PinDialog, SaysWhenTheTokenWasPulledAndCloses) {
  auto signing = BeginSigning();
  const DialogDriver dialog(kPinTitle);
  token.Unplug(sim::Announce::kNoWait);
  Submit(dialog, sim::kUserPin);
  EXPECT_EQ(DialogDriver::Acknowledge(kMessageCaption), "The token has been removed!");
  EXPECT_EQ(signing.get(), SCARD_W_CANCELLED_BY_USER);
}

TEST_F(PinDialog, EndsWhileTheForegroundThreadWaitsForTheToken) {
  ForegroundThread host;
  auto signing = BeginSigning();
  const DialogDriver dialog(kPinTitle);
  host.Block([this] {
    NamedMutex slot_mutex;
    EXPECT_EQ(slot_mutex.Open(kEdition.guid + ("_slot_" + std::to_string(slot) + "_mtx")),
              PlatformResult::kOk);
    const PlatformResult locked = slot_mutex.Lock({.timeout_ms = kPatienceMs});
    slot_mutex.Unlock();
    return locked;
  });
  Submit(dialog, sim::kUserPin);
  EXPECT_EQ(signing.get(), kOk);
  EXPECT_EQ(host.Result(), PlatformResult::kOk);
}

TEST_F(PinDialog, OpensWhileTheForegroundThreadIsBusy) {
  ForegroundThread host;
  SimpleEvent release;
  ASSERT_EQ(release.Create(), PlatformResult::kOk);
  host.Block([&release] { return release.Wait({.timeout_ms = kPatienceMs}); });
  auto signing = BeginSigning();
  {
    const DialogDriver dialog(kPinTitle);
    release.Set();
    Submit(dialog, sim::kUserPin);
  }
  EXPECT_EQ(signing.get(), kOk);
  EXPECT_EQ(host.Result(), PlatformResult::kOk);
}

TEST_F(TokenDialog, GivesTheChosenTokenOrNone) {
  sim::HidToken rival(1, sim::FormattedChip({.label = "Rival"}));
  AddRival(rival);
  Login();
  ContextHandle opened;
  {
    auto opening = BeginOpening(opened);
    const DialogDriver dialog("Select USBKey");
    EXPECT_EQ(dialog.Text(IDC_TOKEN_PROMPT), "Select a USB Key to continue operate:");
    EXPECT_THAT(Column(dialog, 1), ElementsAre("Demo", "Rival"));
    EXPECT_THAT(Column(dialog, 2), ElementsAre(BytesToHex(token.Snapshot().serial),
                                               BytesToHex(rival.Snapshot().serial)));
    dialog.Press(IDC_TOKEN_LIST, VK_RETURN);
    EXPECT_EQ(opening.get(), kOk);
    EXPECT_TRUE(ContainerSignsAs(opened, AT_SIGNATURE, TestKey(0)));
  }
  {
    auto opening = BeginOpening(opened);
    const DialogDriver dialog("Select USBKey");
    Select(dialog, 0, false);
    EXPECT_FALSE(dialog.IsEnabled(IDOK));
    Select(dialog, 1, true);
    EXPECT_TRUE(dialog.IsEnabled(IDOK));
    dialog.Click(IDOK);
    EXPECT_EQ(opening.get(), kOk);
    EXPECT_TRUE(ContainerSignsAs(opened, AT_SIGNATURE, TestKey(1)));
  }
  {
    // A token that goes while the dialog is open costs an error, and nothing worse.
    auto opening = BeginOpening(opened);
    const DialogDriver dialog("Select USBKey");
    Select(dialog, 1, true);
    PullOut(rival);
    dialog.Click(IDOK);
    EXPECT_NE(opening.get(), kOk);
  }
  PlugIn(rival);
  auto opening = BeginOpening(opened);
  DialogDriver("Select USBKey").Click(IDCANCEL);
  EXPECT_EQ(opening.get(), ERROR_CANCELLED);
}

// The settings are read when the DLL loads, so this suite needs a process of its own.
class TranslatedDialogs : public DialogTest {
 protected:
  static void SetUpTestSuite() {
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"Path", QX_PACKAGING_DIR}, {"LanguageId", "1033"}}) {
      RegSetKeyValueA(HKEY_LOCAL_MACHINE, kEdition.registry_key, name, REG_SZ, value.c_str(),
                      value.size() + 1);
    }
    DialogTest::SetUpTestSuite();
  }
};

TEST_F(TranslatedDialogs, ShowTheTextsOfTheShippedLanguageFile) {
  auto signing = BeginSigning();
  const DialogDriver pin(kPinTitle);
  EXPECT_EQ(pin.Text(IDC_PIN_EXPLANATION), "Enter the user PIN of your USB key to continue.");
  Submit(pin, "wrong");
  EXPECT_EQ(DialogDriver::Acknowledge("PIN Verification"), "The PIN is wrong. Tries left: 9");
  pin.Close();
  signing.wait();

  sim::HidToken rival(1, sim::FormattedChip({.label = "Rival"}));
  AddRival(rival);
  ContextHandle opened;
  auto opening = BeginOpening(opened);
  const DialogDriver tokens("Select USB Key");
  EXPECT_EQ(tokens.Text(IDC_TOKEN_PROMPT), "Select a USB key to continue:");
  EXPECT_EQ(tokens.Text(IDCANCEL), "&Cancel");
  tokens.Close();
}

}  // namespace
}  // namespace qx::test
