// A context's hashes, and the signatures over them.
#include "csp/provider_context.h"

namespace qx {

CspHash* ProviderContext::FindHash(HCRYPTHASH handle) const {
  const auto found = hashes_.find(handle);
  return found == hashes_.end() ? nullptr : found->second.get();
}

CspStatus ProviderContext::CreateHash(ALG_ID algorithm, HCRYPTKEY key, HCRYPTHASH* handle) {
  if (algorithm == CALG_HMAC && key == 0) return NTE_BAD_KEY;
  std::unique_ptr<CspHash> hash = CspHash::Make(algorithm);
  if (!hash) return NTE_BAD_ALGID;
  if (key != 0 || handle == nullptr) return ERROR_INVALID_PARAMETER;
  const HCRYPTHASH created = hash->Handle();
  hashes_.emplace(created, std::move(hash));
  *handle = created;
  return kCspOk;
}

CspStatus ProviderContext::HashData(HCRYPTHASH handle, const BYTE* data, DWORD length) {
  CspHash* const hash = FindHash(handle);
  if (hash == nullptr) return NTE_BAD_UID;
  if (data == nullptr && length != 0) return ERROR_INVALID_PARAMETER;
  return hash->Update({data, length});
}

CspStatus ProviderContext::GetHashParam(HCRYPTHASH handle, DWORD param, ReplyBuffer reply) {
  CspHash* const hash = FindHash(handle);
  if (hash == nullptr) return NTE_BAD_UID;
  if (param == HP_ALGID) return reply.SendNumber(hash->Algorithm());
  if (param == HP_HASHSIZE) return reply.SendNumber(hash->ValueLength());
  if (param != HP_HASHVAL) return NTE_BAD_TYPE;

  // Reading the value ends the hashing, so it is left alone unless the caller can take it.
  if (!reply.Holds(hash->ValueLength())) return reply.SendSize(hash->ValueLength());
  ByteView value;
  const CspStatus status = hash->GetValue(value);
  return status == kCspOk ? reply.Send(value) : status;
}

CspStatus ProviderContext::SetHashParam(HCRYPTHASH handle, DWORD param, const BYTE* data) {
  CspHash* const hash = FindHash(handle);
  if (hash == nullptr) return NTE_BAD_UID;
  return param == HP_HASHVAL ? hash->SetValue(data) : NTE_BAD_TYPE;
}

CspStatus ProviderContext::DestroyHash(HCRYPTHASH handle) {
  return hashes_.erase(handle) != 0 ? kCspOk : NTE_BAD_UID;
}

CspStatus ProviderContext::SignHash(HCRYPTHASH handle, DWORD key_spec, DWORD flags,
                                    ReplyBuffer reply) {
  if (FindHash(handle) == nullptr) return NTE_BAD_UID;
  if (!reply.HasLength()) return ERROR_INVALID_PARAMETER;
  if (const CspStatus status = LoadContainerAndLogIn(); status != kCspOk) return status;
  // The PIN dialog runs the host's window procedures, which may have destroyed the hash.
  CspHash* const hash = FindHash(handle);
  if (hash == nullptr) return NTE_BAD_UID;

  const UserKey* const key = key_spec == kBothKeySpecs ? &kExchangeKey : UserKeyOfKind(key_spec);
  const ObjectPtr private_key = key != nullptr ? Member(key->private_key) : nullptr;
  const size_t size = private_key ? private_key->Value(CKA_MODULUS).size() : 0;
  if (size == 0) return NTE_FAIL;
  if (!reply.Holds(size)) return reply.SendSize(size);

  SecureBytes digest_info;
  if (const CspStatus status = hash->GetDigestInfo(digest_info); status != kCspOk) return status;
  ByteView data = digest_info;
  if (flags == CRYPT_NOHASHOID) data = data.last(hash->ValueLength());
  SecureBytes signature;
  if (Rsa(*private_key).Sign(data, signature) != CKR_OK) return NTE_FAIL;
  return reply.Send(Reversed(signature));
}

CspStatus ProviderContext::VerifySignature(HCRYPTHASH handle, const BYTE* signature, DWORD length,
                                           HCRYPTKEY public_key) {
  CspHash* const hash = FindHash(handle);
  if (hash == nullptr) return NTE_BAD_UID;
  if (signature == nullptr) return ERROR_INVALID_PARAMETER;
  if (!Container()) return NTE_FAIL;
  SecureBytes digest_info;
  if (const CspStatus status = hash->GetDigestInfo(digest_info); status != kCspOk) return status;
  if (public_key == 0) return NTE_BAD_KEY;

  const ObjectPtr key = FindPublicKey(public_key);
  if (!key || length > key->Value(CKA_MODULUS).size()) return NTE_BAD_SIGNATURE;
  const CK_RV rv = Rsa(*key).Verify(digest_info, Reversed({signature, length}));
  return rv == CKR_OK ? kCspOk : NTE_BAD_SIGNATURE;
}

}  // namespace qx
