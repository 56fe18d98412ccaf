#include "support/csp_test.h"

namespace qx::test {

std::string CspTest::InSlot(CK_SLOT_ID id, std::string_view container) {
  CK_SLOT_INFO info{};
  EXPECT_EQ(LoadedModule::Shared().Functions()->C_GetSlotInfo(id, &info), CKR_OK);
  std::string reader(AsText(info.slotDescription));
  reader.erase(reader.find_last_not_of(' ') + 1);
  return R"(\\.\)" + reader + '\\' + std::string(container);
}

ContextHandle CspTest::NewContainer(std::string_view name, CK_SLOT_ID id) {
  Pkcs11Client client;
  client.slot = id;
  client.OpenSession();
  if (client.State() != CKS_RW_USER_FUNCTIONS) client.Login();
  return Acquire(InSlot(id, name).c_str(), CRYPT_NEWKEYSET | CRYPT_SILENT);
}

void CspKeysTest::SetUp() {
  // Importing is slow, so only the first test does it, and the others get a copy of its token.
  static std::optional<sim::ChipMemory> prepared;
  if (prepared) token.Restore(*prepared);
  ASSERT_NO_FATAL_FAILURE(CspTest::SetUp());
  if (prepared) {
    Login();
    context = Acquire(kContainer);
    return;
  }
  context = NewContainer(kContainer);
  ASSERT_EQ(TryImport(context, PrivateKeyBlob(exchange_pair, CALG_RSA_KEYX)), kOk);
  ASSERT_EQ(TryImport(context, PrivateKeyBlob(signature_pair, CALG_RSA_SIGN)), kOk);
  prepared = token.Snapshot();
}

void CspKeysTest::TearDown() {
  context = ContextHandle();
  CspTest::TearDown();
}

}  // namespace qx::test
