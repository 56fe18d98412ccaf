// A user may make our provider the default one. Whatever the DLL then asks of CryptoAPI without
// naming a provider comes back to the DLL itself.
#include "platform/edition_profile.h"
#include "platform/scope_exit.h"
#include "support/csp_test.h"
#include "support/peer.h"

namespace qx::test {
namespace {

using DefaultProvider = CspTest;

LONG MakeDefault(const char* provider) {
  return ErrorOf(CryptSetProviderExA(provider, PROV_RSA_FULL, nullptr, CRYPT_MACHINE_DEFAULT));
}

// Each interface gets a new process, since a generator is seeded at its first use.
TEST_F(DefaultProvider, RandomBytesDoNotDependOnIt) {
  ASSERT_EQ(MakeDefault(kEdition.provider_name), kOk);
  const ScopeExit restore([] { MakeDefault(MS_STRONG_PROV_A); });

  const Bytes random = Peer().Run([](Pkcs11Client& /*other*/) {
    ContextHandle context;
    EXPECT_TRUE(CryptAcquireContextA(context.Out(), nullptr, nullptr, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    Bytes name;
    EXPECT_EQ(TryProvParam(context, PP_NAME, &name), kOk);
    EXPECT_EQ(TextUpToNul(name), kEdition.provider_name);
    Bytes bytes(24);
    EXPECT_TRUE(CryptGenRandom(context, bytes.size(), bytes.data()));
    return bytes;
  });
  const Bytes key_value = Peer().Run([](Pkcs11Client& other) {
    other.OpenSession();
    other.Login();
    CK_MECHANISM mechanism = {CKM_DES3_KEY_GEN};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_EQ(other.p11->C_GenerateKey(other.session, &mechanism, nullptr, 0, &key), CKR_OK);
    return other.Get(key, CKA_VALUE);
  });
  EXPECT_NE(random, key_value);
}

}  // namespace
}  // namespace qx::test
