// RSA keys. A token key lives in a key file of the card, which does its private operations; a
// session key lives in its attributes. Public operations always run on the host.
#pragma once

#include "token/objects/container_object.h"

namespace qx {

inline constexpr uint8_t kNoKeyFile = 0xFF;

class RsaKeyObject : public Obj_base {
 public:
  [[nodiscard]] CK_RV ApplyTemplate(Template entries) override;
  [[nodiscard]] CK_RV UpdateFromRecord(Area area, const ObjectRecord& record) override;

  // The key's place in a container; nothing when the attribute that decides it is malformed.
  [[nodiscard]] virtual std::optional<KeyUsageCode> GetKeyUsageCode() const = 0;
  // Puts the key into a key file and notes which.
  [[nodiscard]] virtual CK_RV WriteToToken() = 0;
  [[nodiscard]] CK_RV EnsureContainerName();

  [[nodiscard]] uint8_t KeyFileIndex() const;
  // Overrides whatever a template claimed: the record must name the file that holds the key.
  void SetKeyFileIndex(uint8_t index);

  [[nodiscard]] size_t GetModulusLength() const;

 protected:
  RsaKeyObject(std::string_view class_name, ObjectHost& host);
};

class RsaPublicKeyObject final : public RsaKeyObject {
 public:
  explicit RsaPublicKeyObject(ObjectHost& host);

  // Also sets CKA_MODULUS_BITS.
  [[nodiscard]] CK_RV ApplyTemplate(Template entries) override;
  [[nodiscard]] std::optional<KeyUsageCode> GetKeyUsageCode() const override;
  [[nodiscard]] CK_RV WriteToToken() override;
};

class RsaPrivateKeyObject final : public RsaKeyObject {
 public:
  explicit RsaPrivateKeyObject(ObjectHost& host);

  [[nodiscard]] std::optional<KeyUsageCode> GetKeyUsageCode() const override;
  [[nodiscard]] CK_RV WriteToToken() override;
};

}  // namespace qx
