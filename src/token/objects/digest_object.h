// MD2, MD5 and SHA-1 on the host. These are helpers, not PKCS#11 objects.
#pragma once

#include <memory>

#include "platform/bytes.h"
#include "platform/cryptoki.h"

namespace qx {

class DigestObject {
 public:
  // A started digest for CKM_MD2, CKM_MD5 or CKM_SHA_1; null for any other mechanism.
  [[nodiscard]] static std::unique_ptr<DigestObject> Make(CK_MECHANISM_TYPE mechanism);

  virtual ~DigestObject() = default;

  virtual void Init() = 0;
  virtual void Update(ByteView data) = 0;
  // Writes DigestSize bytes and finishes. An `out` without room for them gets nothing, and the
  // digest stays open.
  virtual void Final(MutableByteView out) = 0;
  [[nodiscard]] virtual size_t DigestSize() const = 0;
};

// For the same three mechanisms: the digest of `data`, and the DER that precedes such a digest in a
// PKCS#1 signature.
[[nodiscard]] Bytes ComputeDigest(CK_MECHANISM_TYPE mechanism, ByteView data);
[[nodiscard]] ByteView DigestInfoPrefix(CK_MECHANISM_TYPE mechanism);

}  // namespace qx
