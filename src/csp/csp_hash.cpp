/*
 * Keeps a hash in one of two states: digest_ takes data, or value_ holds the fixed result. Reading
 * or setting the value drops digest_, after which Update fails with NTE_BAD_HASH_STATE. An SSL
 * handshake hash starts with neither, so it has nothing to read until SetValue succeeds.
 */
#include "csp/csp_hash.h"

#include <array>
#include <optional>

#include "csp/caller_memory.h"
#include "platform/byte_writer.h"

namespace qx {

struct HashAlgorithm {
  ALG_ID id;
  size_t value_length;
  std::optional<CK_MECHANISM_TYPE> digest;
};

namespace {

// A CspHash keeps a reference to its row, so the rows must outlive the hashes.
constexpr std::array<HashAlgorithm, 4> kHashAlgorithms = {{
    {CALG_MD2, 16, CKM_MD2},
    {CALG_MD5, 16, CKM_MD5},
    {CALG_SHA1, 20, CKM_SHA_1},
    // The MD5 and SHA-1 values of an SSL handshake: the caller sets them, and they are signed bare.
    {CALG_SSL3_SHAMD5, 36, std::nullopt},
}};

}  // namespace

std::unique_ptr<CspHash> CspHash::Make(ALG_ID algorithm) {
  const auto* const found = std::ranges::find(kHashAlgorithms, algorithm, &HashAlgorithm::id);
  return found == kHashAlgorithms.end() ? nullptr : std::make_unique<CspHash>(*found);
}

CspHash::CspHash(const HashAlgorithm& algorithm)
    : algorithm_(algorithm),
      digest_(algorithm.digest ? DigestObject::Make(*algorithm.digest) : nullptr) {}

ALG_ID CspHash::Algorithm() const { return algorithm_.id; }

size_t CspHash::ValueLength() const { return algorithm_.value_length; }

CspStatus CspHash::Update(ByteView data) {
  if (!digest_) return NTE_BAD_HASH_STATE;
  digest_->Update(data);
  return kCspOk;
}

CspStatus CspHash::SetValue(const BYTE* value) {
  if (!value_.empty()) return NTE_BAD_HASH_STATE;
  const std::optional<ByteView> bytes = ReadableBytes(value, ValueLength());
  if (!bytes) return ERROR_INVALID_PARAMETER;
  value_.assign(bytes->begin(), bytes->end());
  // Comes after the copy, so that an unreadable pointer leaves the hash able to take data.
  // Anything hashed before is discarded.
  digest_.reset();
  return kCspOk;
}

CspStatus CspHash::GetValue(ByteView& value) {
  if (digest_) {
    value_.resize(ValueLength());
    digest_->Final(value_);
    digest_.reset();
  }
  if (value_.empty()) return NTE_BAD_HASH_STATE;
  value = value_;
  return kCspOk;
}

CspStatus CspHash::GetDigestInfo(SecureBytes& digest_info) {
  ByteView value;
  if (const CspStatus status = GetValue(value); status != kCspOk) return status;
  // A handshake value has no digest mechanism, so its 36 bytes go out without a prefix.
  const ByteView prefix = algorithm_.digest ? DigestInfoPrefix(*algorithm_.digest) : ByteView();
  digest_info = ByteWriter().Put(prefix).Put(value).Finish();
  return kCspOk;
}

}  // namespace qx
