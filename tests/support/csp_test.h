// Fixtures for tests that reach the shipped DLL through the system's CryptoAPI. The PKCS#11 side of
// the same DLL is there too, and shares its login and its objects.
#pragma once

#include "support/csp_client.h"
#include "support/pkcs11_test.h"

namespace qx::test {

// The provider is registered, the token is empty and nobody has logged in.
class CspTest : public Pkcs11Test {
 protected:
  static void SetUpTestSuite() { RegisterProvider(); }

  // The name under which a container is asked for in one particular slot.
  static std::string InSlot(CK_SLOT_ID id, std::string_view container);
  // Logs that slot in through PKCS#11, and gives a silent context on a new container of its token.
  ContextHandle NewContainer(std::string_view name, CK_SLOT_ID id = 1);
};

// The user has logged in, and the silent `context` stands for kContainer, which holds two pairs.
class CspKeysTest : public CspTest {
 protected:
  static constexpr const char* kContainer = "keys";

  void SetUp() override;
  void TearDown() override;

  const RsaKey exchange_pair = TestKey(0);
  const RsaKey signature_pair = TestKey(1);
  ContextHandle context;
};

}  // namespace qx::test
