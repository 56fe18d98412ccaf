// Keys that come in and go out as blobs. A private key only ever comes in.
#include "csp/key_blob.h"
#include "csp/provider_context.h"

namespace qx {
namespace {

CspStatus StatusOf(BlobError error) {
  switch (error) {
    case BlobError::kNone:
      return kCspOk;
    case BlobError::kBadVersion:
      return NTE_BAD_VER;
    case BlobError::kBadType:
      return NTE_BAD_TYPE;
    case BlobError::kBadAlgorithm:
      return NTE_BAD_ALGID;
    case BlobError::kNoHeader:
    case BlobError::kBadData:
      break;
  }
  return NTE_BAD_DATA;
}

AttributeList ImportedRsaEntries(CK_OBJECT_CLASS object_class, bool on_token) {
  AttributeList entries;
  entries.AddNumber(CKA_CLASS, object_class)
      .AddFlag(CKA_TOKEN, on_token)
      .AddFlag(CKA_PRIVATE, object_class == CKO_PRIVATE_KEY)
      .Add(CKA_LABEL, AsBytes("nolabel"))
      .AddNumber(CKA_KEY_TYPE, CKK_RSA)
      .AddFlag(CKA_LOCAL, false);
  return entries;
}

}  // namespace

CspStatus ProviderContext::ImportKey(const BYTE* data, DWORD length, HCRYPTKEY* key) {
  if (data == nullptr || key == nullptr) return ERROR_INVALID_PARAMETER;
  KeyBlob blob;
  const BlobError error = ParseKeyBlob({data, length}, blob);
  if (error == BlobError::kNoHeader || error == BlobError::kBadVersion) return StatusOf(error);
  CK_SLOT_ID chosen = 0;
  if (const CspStatus status = ReselectSlot(chosen); status != kCspOk) return status;

  return WithSlotLocked(TokenCheck::kRun, [&] {
    // Another import may have moved the context on, to a token that this caller did not choose.
    if (SlotId() != chosen || !LoadContainer()) return NTE_FAIL;
    if (error != BlobError::kNone) return StatusOf(error);
    if (blob.type == BlobType::kSimple) return ImportSessionKey(blob, *key);
    if (blob.type == BlobType::kPublicKey) return ImportPublicKey(blob, *key);
    return ImportUserKeyPair(blob, *key);
  });
}

CspStatus ProviderContext::ImportSessionKey(const KeyBlob& blob, HCRYPTKEY& key) {
  if (const CspStatus status = EnsureUserLogin(); status != kCspOk) return status;
  const ObjectPtr private_key = Member(kExchangeKey.private_key);
  SecureBytes value;
  if (!private_key || Rsa(*private_key).Decrypt(blob.wrapped_key, value) != CKR_OK) return NTE_FAIL;
  const KeyType* const type = FindKeyType(&KeyType::algorithm, blob.algorithm);
  if (type == nullptr || blob.algorithm == kAlgorithmIdea || blob.algorithm == kAlgorithmAes) {
    return NTE_BAD_ALGID;
  }
  // The key is private by default, so that it is of no use after a logout.
  AttributeList entries;
  entries.Add(CKA_ID, AsBytes(container_name_)).AddFlag(CKA_DECRYPT, true);
  return CreateSessionKey(*type, value, std::move(entries), key);
}

CspStatus ProviderContext::ImportPublicKey(const KeyBlob& blob, HCRYPTKEY& key) {
  AttributeList entries = ImportedRsaEntries(CKO_PUBLIC_KEY, /*on_token=*/false);
  entries.Add(CKA_ID, ComputeDigest(CKM_SHA_1, blob.rsa.modulus))
      .Add(CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul(container_name_));
  blob.rsa.AddPublicTo(entries);
  return AddSessionKey(entries, key);
}

CspStatus ProviderContext::ImportUserKeyPair(const KeyBlob& blob, HCRYPTKEY& key) {
  const UserKey& user_key = blob.algorithm == CALG_RSA_KEYX ? kExchangeKey : kSignatureKey;
  KeyPair old_pair;
  if (const CspStatus status = PrepareNewPair(user_key, old_pair); status != kCspOk) return status;

  AttributeList public_entries = ImportedRsaEntries(CKO_PUBLIC_KEY, /*on_token=*/true);
  public_entries.AddFlag(CKA_VERIFY, true).AddFlag(CKA_ENCRYPT, user_key.encrypts);
  blob.rsa.AddPublicTo(public_entries);
  AddMembership(user_key, public_entries);
  AttributeList private_entries = ImportedRsaEntries(CKO_PRIVATE_KEY, /*on_token=*/true);
  private_entries.AddFlag(CKA_SIGN, true).AddFlag(CKA_DECRYPT, user_key.encrypts);
  blob.rsa.AddAllTo(private_entries);
  AddMembership(user_key, private_entries);

  KeyPairHandles handles;
  if (OwnSlot().ImportKeyPair(public_entries.View(), private_entries.View(), handles) != CKR_OK) {
    return NTE_FAIL;
  }
  DestroyDisplaced(old_pair);  // If the old pair stays, it only takes up room.
  key = user_key.handle;
  return kCspOk;
}

CspStatus ProviderContext::ExportKey(HCRYPTKEY key, HCRYPTKEY wrapping_key, DWORD blob_type,
                                     DWORD flags, ReplyBuffer reply) {
  const bool wrapped = blob_type == SIMPLEBLOB;
  if (!wrapped && blob_type != PUBLICKEYBLOB) return NTE_BAD_TYPE;
  if (wrapped != (wrapping_key != 0)) return NTE_BAD_KEY;
  if (flags != 0) return NTE_BAD_FLAGS;
  if (!reply.HasLength()) return ERROR_INVALID_PARAMETER;

  SecureBytes blob;
  const CspStatus status =
      wrapped ? ExportSimpleBlob(key, wrapping_key, blob) : ExportPublicKeyBlob(key, blob);
  if (status != kCspOk) return status;
  // Only a size query learns the size.
  if (!reply.IsSizeQuery() && !reply.Holds(blob.size())) return ERROR_MORE_DATA;
  if (wrapped) std::ranges::fill(reply.Room(), 0);
  return reply.Send(blob);
}

CspStatus ProviderContext::ExportPublicKeyBlob(HCRYPTKEY key, SecureBytes& blob) const {
  if (UserKeyOfHandle(key) == nullptr) return NTE_BAD_KEY;
  if (!Container()) return NTE_FAIL;
  const ObjectPtr object = FindPublicKey(key);
  if (!object) return NTE_BAD_KEY;
  std::optional<SecureBytes> built =
      BuildPublicKeyBlob(object->Value(CKA_MODULUS), object->Value(CKA_PUBLIC_EXPONENT));
  if (!built) return NTE_BAD_KEY;
  blob = std::move(*built);
  return kCspOk;
}

CspStatus ProviderContext::ExportSimpleBlob(HCRYPTKEY key, HCRYPTKEY wrapping_key,
                                            SecureBytes& blob) {
  const ObjectPtr object = FindKey(key);
  if (!object) return NTE_BAD_KEY;
  if (!object->Number(CKA_KEY_TYPE) || object->Value(CKA_VALUE).empty()) return NTE_FAIL;
  const KeyType* const type = KeyTypeOfSessionKey(object);
  if (type == nullptr || type->type == CKK_VENDOR_SCB2) return NTE_BAD_KEY;
  // The handle may name a key that a PKCS#11 application keeps on the token.
  if (IsLockedAway(*object, OwnSlot())) return SCARD_W_CARD_NOT_AUTHENTICATED;
  if (!object->IsTrue(CKA_EXTRACTABLE)) return NTE_BAD_KEY_STATE;

  if (UserKeyOfHandle(wrapping_key) != nullptr && !Container()) return NTE_FAIL;
  const ObjectPtr public_key = FindPublicKey(wrapping_key);
  if (!public_key) return NTE_BAD_KEY;
  // A copy, because the encryption may reload the token's objects, this key among them.
  const ByteView stored = UnsaltedValue(*object, *type);
  const SecureBytes value(stored.begin(), stored.end());
  SecureBytes wrapped;
  if (Rsa(*public_key).Encrypt(value, wrapped).rv != CKR_OK) return NTE_FAIL;
  blob = BuildSimpleBlob(type->algorithm, wrapped);
  return kCspOk;
}

}  // namespace qx
