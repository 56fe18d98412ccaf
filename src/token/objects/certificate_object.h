// An X.509 certificate. It belongs to the container of the key pair that it certifies.
#pragma once

#include "token/objects/container_object.h"

namespace qx {

class CertificateObject final : public Obj_base {
 public:
  explicit CertificateObject(const ObjectHost& host);

  [[nodiscard]] CK_RV ApplyTemplate(Template entries) override;
  [[nodiscard]] CK_RV UpdateFromRecord(Area area, const ObjectRecord& record) override;

  // Nothing when no key of the slot has the certificate's modulus.
  [[nodiscard]] std::optional<KeyUsageCode> FindContainerIndex() const;

 private:
  [[nodiscard]] bool IsLeftOutOfRecord(CK_ATTRIBUTE_TYPE type) const override;

  const ObjectHost& host_;
};

}  // namespace qx
