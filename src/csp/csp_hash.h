// A CryptoAPI hash object. It takes data until its value is read or set; from then on the value is
// fixed. It belongs to one context and is used under the mutex of that context's slot.
#pragma once

#include <memory>

#include "csp/csp_status.h"
#include "platform/crypto_api.h"
#include "token/objects/digest_object.h"

namespace qx {

struct HashAlgorithm;

class CspHash {
 public:
  // Null for an algorithm that the provider does not have.
  [[nodiscard]] static std::unique_ptr<CspHash> Make(ALG_ID algorithm);

  explicit CspHash(const HashAlgorithm& algorithm);

  [[nodiscard]] HCRYPTHASH Handle() const { return reinterpret_cast<HCRYPTHASH>(this); }
  [[nodiscard]] ALG_ID Algorithm() const;
  [[nodiscard]] size_t ValueLength() const;

  [[nodiscard]] CspStatus Update(ByteView data);
  // Reads ValueLength bytes at a caller's pointer.
  [[nodiscard]] CspStatus SetValue(const BYTE* value);
  // The view lasts as long as the hash.
  [[nodiscard]] CspStatus GetValue(ByteView& value);
  // The value behind the DER that names its algorithm, as a PKCS#1 signature holds it.
  [[nodiscard]] CspStatus GetDigestInfo(SecureBytes& digest_info);

 private:
  const HashAlgorithm& algorithm_;
  std::unique_ptr<DigestObject> digest_;  // Null when no data can be added.
  SecureBytes value_;                     // Empty until it is fixed. Keys are derived from it.
};

}  // namespace qx
