// Tests of the object store go through the shipped DLL, and look at the chip behind its back.
#pragma once

#include "support/pkcs11_test.h"
#include "token/objects/container_object.h"

namespace qx::test {

class StoreTest : public Pkcs11Test {
 protected:
  void SetUp() override {
    Pkcs11Test::SetUp();
    Login();
  }

  void ReplugAndLogIn() { ReplugAndLogIn(token.Snapshot()); }
  void ReplugAndLogIn(sim::ChipMemory chip) {
    Replug(std::move(chip));
    Login();
  }

  static Attrs InContainer(const std::string& name) {
    return {{CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul(name)}};
  }

  [[nodiscard]] Handles Containers() const { return Find({{CKA_CLASS, CKO_VENDOR_CONTAINER}}); }

  [[nodiscard]] ContainerMembers MembersOf(const std::string& name) const {
    const Bytes value =
        Get(FindOne(InContainer(name) + Attrs{{CKA_CLASS, CKO_VENDOR_CONTAINER}}), CKA_VALUE);
    return ByteReader(value).Read<ContainerMembers>();
  }

  // Replaces the first `from` in a file of the chip, and plugs the token in again.
  void Damage(uint16_t file, ByteView from, ByteView to) {
    const Bytes bytes = token.FileBytes(file);
    const auto found = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(found, bytes.end());
    token.Overwrite(file, static_cast<size_t>(found - bytes.begin()), to);
    ReplugAndLogIn();
  }
};

}  // namespace qx::test
