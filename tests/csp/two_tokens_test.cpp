// Calls that look beyond the slot of their own context.
#include <future>
#include <thread>

#include "support/csp_test.h"
#include "support/slot_hold.h"
#include "ui/dialog_driver.h"
#include "ui/resources/resource_ids.h"

namespace qx::test {
namespace {

using testing::ElementsAre;

// Runs the DLL with a second token in slot 2, to test container lookup, enumeration, import and
// locking across slots. SetUp plugs it in after the base fixture is ready and stops if that
// failed. AlignSessionHandles creates session notes in the slot that lags behind until both have
// reached the same handle, so that keys made later in different slots can share a number.
class TwoTokens : public CspTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CspTest::SetUp());
    ASSERT_EQ(PlugIn(second_token), 2U);
  }

  // Afterwards both slots give their next session object the same handle.
  void AlignSessionHandles() {
    Pkcs11Client second;
    second.slot = 2;
    second.OpenSession();
    const Attrs note = DataTemplate("note") + Attrs{{CKA_TOKEN, false}};
    CK_OBJECT_HANDLE here = Create(note);
    CK_OBJECT_HANDLE there = second.Create(note);
    while (here < there) here = Create(note);
    while (there < here) there = second.Create(note);
  }

  sim::HidToken second_token{1};
};

TEST_F(TwoTokens, ContainerIsFoundOnWhicheverTokenHasIt) {
  NewContainer("b", 2);
  // Without a name the one existing container is found, although it is in slot 2. This has to run
  // before more containers are made.
  EXPECT_EQ(ContainerNameOf(Acquire(nullptr)), "b");
  NewContainer("both", 1);
  NewContainer("both", 2);
  NewContainer("c", 1);

  EXPECT_THAT(EnumerateContainers(Acquire("c")), ElementsAre("b", "both", "c"));
  EXPECT_EQ(TryAcquire("b"), kOk);
  EXPECT_EQ(TryAcquire(InSlot(1, "b").c_str()), NTE_BAD_KEYSET);
  EXPECT_EQ(TryAcquire("none"), NTE_BAD_KEYSET);
  // Two tokens have this container, so a user would have to choose, which a silent call cannot ask
  // for. A new container raises the same question.
  EXPECT_EQ(TryAcquire("both"), NTE_SILENT_CONTEXT);
  EXPECT_EQ(TryAcquire("new", CRYPT_NEWKEYSET | CRYPT_SILENT), NTE_SILENT_CONTEXT);
}

TEST_F(TwoTokens, EnumerationOutlivesAToken) {
  const ContextHandle context = NewContainer("a", 1);
  NewContainer("b", 2);
  BYTE name[8];
  DWORD length = sizeof name;
  // The first call settles the list, so "b" is still returned after its token has gone. A new
  // enumeration no longer has it.
  EXPECT_TRUE(CryptGetProvParam(context, PP_ENUMCONTAINERS, name, &length, CRYPT_FIRST));
  PullOut(second_token);
  EXPECT_TRUE(CryptGetProvParam(context, PP_ENUMCONTAINERS, name, &length, CRYPT_NEXT));
  EXPECT_EQ(TextUpToNul(name), "b");
  EXPECT_THAT(EnumerateContainers(context), ElementsAre("a"));
}

TEST_F(TwoTokens, ImportTakesItsContextToTheChosenTokenAndLeavesTheSessionKeysBehind) {
  Import(NewContainer("both", 1), PrivateKeyBlob(TestKey(0)));
  NewContainer("both", 2);
  const ContextHandle context = Acquire(InSlot(1, "both").c_str(), 0);
  // Has to come before the DES key is made, so that a key in slot 2 may later get the same handle.
  AlignSessionHandles();
  const KeyHandle left_behind = GenKey(context, CALG_DES);
  // Three bytes do not fill a block of eight, so nothing comes out and they wait inside the key.
  EXPECT_TRUE(EncryptPiece(left_behind, AsBytes("abc"), false).empty());

  // The import blocks until the dialog is answered, so it needs a thread of its own.
  auto importing = std::async(std::launch::async,
                              [&] { return TryImport(context, PrivateKeyBlob(TestKey(1))); });
  const DialogDriver dialog("Select USBKey");
  for (const CK_SLOT_ID id : {1, 2}) SlotHold{id};  // Nothing is locked while the user thinks.
  dialog.Press(IDC_TOKEN_LIST, VK_DOWN);
  dialog.Press(IDC_TOKEN_LIST, VK_RETURN);
  EXPECT_EQ(importing.get(), kOk);

  EXPECT_TRUE(ContainerSignsAs(Acquire(InSlot(1, "both").c_str()), AT_KEYEXCHANGE, TestKey(0)));
  EXPECT_TRUE(ContainerSignsAs(Acquire(InSlot(2, "both").c_str()), AT_KEYEXCHANGE, TestKey(1)));
  // The open context has moved to slot 2 with the import, while the pair in slot 1 stayed as it
  // was.
  EXPECT_TRUE(ContainerSignsAs(context, AT_KEYEXCHANGE, TestKey(1)));
  EXPECT_TRUE(Find({{CKA_CLASS, CKO_SECRET_KEY}}).empty());

  // Should this key share its number with the one left behind, the waiting "abc" must not end up
  // in front of "de".
  const KeyHandle fresh = GenKey(context, CALG_DES);
  EXPECT_EQ(DecryptPiece(fresh, EncryptPiece(fresh, AsBytes("de"))), ToBytes("de"));
  DWORD length = 0;
  // The old handle is dead even if its number is in use again.
  EXPECT_EQ(ErrorOf(CryptEncrypt(left_behind, 0, TRUE, 0, nullptr, &length, 0)), NTE_BAD_KEY);
}

TEST_F(TwoTokens, CallersThatVisitEachOthersSlotDoNotDeadlock) {
  const auto work = [](HCRYPTPROV context, const RsaKey& key) {
    // Enumeration visits both slots and the import works in the caller's own, so two threads
    // taking the slots in opposite order would hang here. Rounds 0, 10, 20 and 30 import a whole
    // pair.
    for (int round = 0; round < 40; ++round) {
      EXPECT_THAT(EnumerateContainers(context), ElementsAre("a", "b"));
      Import(context, round % 10 == 0 ? PrivateKeyBlob(key) : PublicKeyBlob(key));
    }
  };
  // Both containers exist before the second thread starts, since every round expects to see the
  // two.
  const ContextHandle first = NewContainer("a", 1);
  const ContextHandle second = NewContainer("b", 2);
  std::thread other([&] { work(second, TestKey(1)); });
  work(first, TestKey(0));
  other.join();
  EXPECT_TRUE(ContainerSignsAs(Acquire(InSlot(1, "a").c_str()), AT_KEYEXCHANGE, TestKey(0)));
  EXPECT_TRUE(ContainerSignsAs(Acquire(InSlot(2, "b").c_str()), AT_KEYEXCHANGE, TestKey(1)));
}

}  // namespace
}  // namespace qx::test
