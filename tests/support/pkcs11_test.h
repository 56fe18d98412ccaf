// The fixture for tests of the shipped DLL. Each test starts with the module initialised, a freshly
// formatted token in `slot`, and a read-write `session` on it with nobody logged in.
#pragma once

#include <gmock/gmock.h>

#include "simulator/hid_token.h"
#include "support/pkcs11_client.h"
#include "support/wait_until.h"

namespace qx::test {

class Pkcs11Test : public testing::Test, public Pkcs11Client {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Both wait until the module has noticed. PlugIn gives the slot that the token took.
  CK_SLOT_ID PlugIn(sim::HidToken& device) const;
  void PullOut(sim::HidToken& device) const;

  // Closes the sessions, pulls `token` if it is still in, plugs it in again and opens a session, so
  // that all that the module then knows has come from the chip.
  void Replug();
  // The same with another chip, as in Replug(sim::FormattedChip({.key_files = 2})). A chip that the
  // module does not recognise gets no session.
  void Replug(sim::ChipMemory chip);

  void CloseAllSessions();

  // From now on the token fails every read of that key's public numbers, so that neither half of
  // the key loads, and each call reads the token's objects afresh.
  void HideKeyFile(const RsaKey& key);

  sim::HidToken token;

 private:
  void TakeOut();
  void PutIn();
};

}  // namespace qx::test
