// The members of a context's container: its two key pairs and their certificates.
//
// A new member is on the token before the one that it replaces is destroyed, so a failure or a
// pulled token never leaves the container with neither.
#include "csp/certificate_template.h"
#include "csp/provider_context.h"

namespace qx {
namespace {

constexpr DWORD kDefaultModulusBits = 1024;
constexpr std::array<uint8_t, 4> kPublicExponent = {0x00, 0x01, 0x00, 0x01};

CK_OBJECT_CLASS ClassOfMember(KeyUsageCode place) {
  for (const UserKey& key : {kExchangeKey, kSignatureKey}) {
    if (place == key.public_key) return CKO_PUBLIC_KEY;
    if (place == key.private_key) return CKO_PRIVATE_KEY;
  }
  return CKO_CERTIFICATE;
}

}  // namespace

ProviderContext::ObjectPtr ProviderContext::Member(KeyUsageCode place) const {
  const auto container = Container();
  const ObjectPtr member = container ? container->GetMemberObject(place) : nullptr;
  const bool fits =
      member && member->IsToken() && member->Number(CKA_CLASS) == ClassOfMember(place);
  return fits ? member : nullptr;
}

ProviderContext::ObjectPtr ProviderContext::FindPublicKey(HCRYPTKEY key) const {
  const UserKey* const user_key = UserKeyOfHandle(key);
  return user_key != nullptr ? Member(user_key->public_key) : FindKey(key);
}

CspStatus ProviderContext::GetUserKey(DWORD key_spec, HCRYPTKEY* key) const {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  const auto container = Container();
  if (!container || key_spec == 0 || key_spec > kBothKeySpecs) return NTE_FAIL;
  *key = 0;
  const UserKey* const user_key = UserKeyOfKind(key_spec);
  if (user_key == nullptr) return NTE_BAD_KEYSET;
  if (container->GetMemberHandle(user_key->public_key) == CK_INVALID_HANDLE &&
      container->GetMemberHandle(user_key->private_key) == CK_INVALID_HANDLE) {
    return key_spec == AT_SIGNATURE ? NTE_NO_KEY : NTE_BAD_KEYSET;
  }
  *key = user_key->handle;
  return kCspOk;
}

CspStatus ProviderContext::UserKeyModulusLength(const UserKey& key, size_t& length) const {
  const auto container = Container();
  if (!container) return NTE_FAIL;
  if (container->GetMemberHandle(key.private_key) == CK_INVALID_HANDLE) return NTE_BAD_KEYSET;
  ObjectPtr half = Member(key.private_key);
  // The size is no secret, and before the first login only the public half is loaded.
  if (!half && !OwnSlot().IsUserLoggedIn()) half = Member(key.public_key);
  length = half ? half->Value(CKA_MODULUS).size() : 0;
  return length != 0 ? kCspOk : NTE_BAD_KEY;
}

// The shared id is how PKCS#11 applications match a certificate with its keys.
void ProviderContext::AddMembership(const UserKey& key, AttributeList& entries) const {
  const std::string id = container_name_ + static_cast<char>('0' + key.key_spec);
  entries.Add(CKA_ID, AsBytesWithNul(id))
      .Add(CKA_VENDOR_CONTAINER_NAME, AsBytesWithNul(container_name_));
}

CspStatus ProviderContext::PrepareNewPair(const UserKey& key, KeyPair& old_pair) {
  if (const CspStatus status = LoadContainerAndLogIn(); status != kCspOk) return status;
  // An old key that could not be read would stay on the token, in no container.
  if (OwnSlot().ConfirmObjects() != CKR_OK) return NTE_FAIL;
  old_pair = {Member(key.public_key), Member(key.private_key)};
  // A program that names no container wants a pair to throw away, as other providers give it. It
  // must not cost the user the key of the default container.
  const auto container = Container();
  const bool replaces =
      container && container->GetMemberHandle(key.private_key) != CK_INVALID_HANDLE;
  return replaces && !flags_.has_container ? NTE_PERM : kCspOk;
}

CspStatus ProviderContext::GenerateUserKeyPair(const UserKey& key, DWORD flags) {
  KeyPair old_pair;
  if (const CspStatus status = PrepareNewPair(key, old_pair); status != kCspOk) return status;

  const DWORD bits = RequestedBits(flags) != 0 ? RequestedBits(flags) : kDefaultModulusBits;
  AttributeList public_entries;
  public_entries.AddFlag(CKA_TOKEN, true)
      .AddFlag(CKA_ENCRYPT, key.encrypts)
      .AddFlag(CKA_VERIFY, true)
      .AddFlag(CKA_VERIFY_RECOVER, true)
      .AddFlag(CKA_WRAP, true)
      .AddNumber(CKA_MODULUS_BITS, bits)
      .Add(CKA_PUBLIC_EXPONENT, kPublicExponent);
  AddMembership(key, public_entries);
  AttributeList private_entries;
  private_entries.AddFlag(CKA_TOKEN, true)
      .AddFlag(CKA_PRIVATE, true)
      .AddFlag(CKA_SENSITIVE, true)
      .AddFlag(CKA_DECRYPT, key.encrypts)
      .AddFlag(CKA_SIGN, true)
      .AddFlag(CKA_SIGN_RECOVER, true)
      .AddFlag(CKA_UNWRAP, true);
  AddMembership(key, private_entries);

  KeyPairHandles handles;
  const CK_RV rv = OwnSlot().GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, public_entries.View(),
                                             private_entries.View(), handles);
  if (rv != CKR_OK) return rv == CKR_DEVICE_MEMORY ? SCARD_E_NO_MEMORY : NTE_FAIL;
  return DestroyDisplaced(old_pair) ? kCspOk : NTE_FAIL;
}

CspStatus ProviderContext::StoreCertificate(const UserKey& key, const BYTE* der) {
  if (der == nullptr) return ERROR_INVALID_PARAMETER;
  if (const CspStatus status = EnsureUserLogin(); status != kCspOk) return status;
  if (!Container()) return NTE_FAIL;
  AttributeList entries;
  if (const CspStatus status = AddCertificateAttributes(der, entries); status != kCspOk) {
    return status;
  }
  AddMembership(key, entries);

  const std::array old_certificate = {Member(key.certificate)};
  const CK_RV rv = OwnSlot().CreateCertificate(entries.View(), key.certificate);
  if (rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY) return SCARD_E_WRITE_TOO_MANY;
  return rv == CKR_OK && DestroyDisplaced(old_certificate) ? kCspOk : NTE_FAIL;
}

CspStatus ProviderContext::ReadCertificate(const UserKey& key, ReplyBuffer reply) {
  LoadContainer();
  const ObjectPtr certificate = Member(key.certificate);
  if (!certificate || IsLockedAway(*certificate, OwnSlot())) return NTE_FAIL;
  return reply.Send(certificate->Value(CKA_VALUE));
}

bool ProviderContext::DestroyDisplaced(std::span<const ObjectPtr> members) {
  Slot& slot = OwnSlot();
  bool all_gone = true;
  for (const ObjectPtr& member : members) {
    if (!member || slot.FindObject(member->Handle()) != member) continue;
    // Token handles are reused. If some container still names the object, ours only held a stale
    // handle, and this is somebody else's key.
    if (slot.FindContainerOfObject(member->Handle())) continue;
    if (slot.DestroyObject(member->Handle()) != CKR_OK) all_gone = false;
  }
  return all_gone;
}

}  // namespace qx
