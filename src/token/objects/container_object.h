// A CryptoAPI key container: a name, and the handles of two key pairs with their certificates.
#pragma once

#include <array>
#include <string>

#include "token/objects/obj_base.h"
#include "token/objects/object_host.h"

namespace qx {

// The role of a key or certificate, which is also its place in a container.
enum class KeyUsageCode : uint8_t {
  kExchangePublicKey = 1,
  kExchangePrivateKey = 2,
  kExchangeCertificate = 3,
  kSignaturePublicKey = 4,
  kSignaturePrivateKey = 5,
  kSignatureCertificate = 6,
};

using ContainerMembers = std::array<uint32_t, 6>;

class ContainerObject final : public Obj_base {
 public:
  // Like every object class, it starts with the attributes of its default template.
  explicit ContainerObject(const ObjectHost& host);

  [[nodiscard]] std::string GetName() const;
  // All zero when the value is malformed.
  [[nodiscard]] ContainerMembers Members() const;
  [[nodiscard]] bool HasMembers() const;
  [[nodiscard]] CK_OBJECT_HANDLE GetMemberHandle(KeyUsageCode index) const;
  [[nodiscard]] std::shared_ptr<Obj_base> GetMemberObject(KeyUsageCode index) const;
  [[nodiscard]] std::optional<KeyUsageCode> IndexOfHandle(CK_OBJECT_HANDLE handle) const;
  [[nodiscard]] CK_RV SetMemberHandle(KeyUsageCode index, CK_OBJECT_HANDLE handle);

 private:
  [[nodiscard]] ByteView Identity() const override { return Value(CKA_VENDOR_CONTAINER_NAME); }

  const ObjectHost& host_;
};

// Containers by name.
using ContainerList = std::map<std::string, std::shared_ptr<ContainerObject>>;

}  // namespace qx
