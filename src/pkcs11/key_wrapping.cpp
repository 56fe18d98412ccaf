#include "pkcs11/key_wrapping.h"

#include <array>
#include <utility>
#include <vector>

#include "pkcs11/pkcs8.h"
#include "platform/scope_exit.h"

namespace qx {
namespace {

constexpr std::array kRequiredOfPrivateKey = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE};

// What an unwrapped private key takes from its template; empty where the template is silent.
constexpr std::array kTakenForPrivateKey = {CKA_CLASS,    CKA_TOKEN, CKA_PRIVATE, CKA_LABEL,
                                            CKA_KEY_TYPE, CKA_ID,    CKA_LOCAL,   CKA_SUBJECT,
                                            CKA_DECRYPT,  CKA_SIGN};

bool IsRsa(const CK_MECHANISM& mechanism) {
  return mechanism.mechanism == CKM_RSA_PKCS || mechanism.mechanism == CKM_RSA_X_509;
}

bool IsTripleDesCbc(const CK_MECHANISM& mechanism) {
  return mechanism.mechanism == CKM_DES3_CBC || mechanism.mechanism == CKM_DES3_CBC_PAD;
}

// An object that lacks the flag is of the wrong kind altogether.
CK_RV RequireFlag(const Obj_base& object, CK_ATTRIBUTE_TYPE type) {
  const ByteView flag = object.Value(type);
  if (flag.empty()) return CKR_OBJECT_HANDLE_INVALID;
  return flag.front() != CK_FALSE ? CKR_OK : CKR_KEY_NOT_WRAPPABLE;
}

CK_RV CheckWrappable(const Slot& slot, const Obj_base& key) {
  if (IsLockedAway(key, slot)) return CKR_USER_NOT_LOGGED_IN;
  if (const CK_RV rv = RequireFlag(key, CKA_EXTRACTABLE); rv != CKR_OK) return rv;
  const bool has_secret = key.Number(CKA_CLASS) == CKO_SECRET_KEY && !key.Value(CKA_VALUE).empty();
  return has_secret ? CKR_OK : CKR_ARGUMENTS_BAD;
}

CK_RV DecryptWhole(Session& session, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                   ByteView in, SecureBytes& plain) {
  if (const CK_RV rv = session.DecryptInit(&mechanism, key); rv != CKR_OK) return rv;
  // Some failures keep a decryption running, and the caller could never end this one.
  const ScopeExit end_decryption([&] { session.AbortDecryption(); });
  CK_ULONG length = 0;
  if (const CK_RV rv = session.Decrypt(in.data(), in.size(), nullptr, &length); rv != CKR_OK) {
    return rv;
  }
  plain.resize(length);
  if (const CK_RV rv = session.Decrypt(in.data(), in.size(), plain.data(), &length); rv != CKR_OK) {
    return rv;
  }
  plain.resize(length);
  return CKR_OK;
}

CK_RV CreateSecretKey(Session& session, SecureBytes& value, Template entries,
                      CK_OBJECT_HANDLE& key) {
  constexpr CK_OBJECT_CLASS kSecretKey = CKO_SECRET_KEY;
  const CK_ATTRIBUTE* key_class = FindTemplateEntry(entries, CKA_CLASS);
  if (key_class == nullptr || !SameBytes(ValueOf(*key_class), BytesOf(kSecretKey))) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  std::vector<CK_ATTRIBUTE> complete(entries.begin(), entries.end());
  std::erase_if(complete, [](const CK_ATTRIBUTE& entry) { return entry.type == CKA_VALUE; });
  complete.push_back({CKA_VALUE, value.data(), value.size()});

  Slot& slot = *session.GetSlot();
  if (const CK_RV rv = slot.CreateObject(complete, key, session.AsRequester()); rv != CKR_OK) {
    return rv;
  }
  // A session key is private by default, and the slot creates it even then without a login.
  if (IsLockedAway(*slot.FindObject(key), slot)) {
    static_cast<void>(slot.DestroyObject(std::exchange(key, CK_INVALID_HANDLE)));
    return CKR_USER_NOT_LOGGED_IN;
  }
  return CKR_OK;
}

CK_RV CreatePrivateKey(Session& session, ByteView pkcs8, Template entries, CK_OBJECT_HANDLE& key) {
  const std::optional<RsaComponents> components = DecodeRsaPrivateKey(pkcs8);
  if (!components) return CKR_WRAPPED_KEY_INVALID;
  for (const CK_ATTRIBUTE_TYPE type : kRequiredOfPrivateKey) {
    if (FindTemplateEntry(entries, type) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  }
  AttributeList complete;
  for (const CK_ATTRIBUTE_TYPE type : kTakenForPrivateKey) {
    const CK_ATTRIBUTE* entry = FindTemplateEntry(entries, type);
    complete.Add(type, entry != nullptr ? ValueOf(*entry) : ByteView());
  }
  components->AddAllTo(complete);
  return session.GetSlot()->CreateObject(complete.View(), key, session.AsRequester());
}

}  // namespace

CK_RV WrapKey(Session& session, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE wrapping_key,
              CK_OBJECT_HANDLE key, CK_BYTE_PTR out, CK_ULONG& out_length) {
  if (!IsRsa(mechanism)) return CKR_MECHANISM_INVALID;
  const Slot& slot = *session.GetSlot();
  const std::shared_ptr<Obj_base> wrapper = slot.FindObject(wrapping_key);
  if (wrapper == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (const CK_RV rv = RequireFlag(*wrapper, CKA_WRAP); rv != CKR_OK) return rv;
  const std::shared_ptr<Obj_base> secret = slot.FindObject(key);
  if (secret == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (const CK_RV rv = CheckWrappable(slot, *secret); rv != CKR_OK) return rv;

  // A copy, because the session may reload the token's objects in either of its two calls.
  const ByteView stored = secret->Value(CKA_VALUE);
  const SecureBytes value(stored.begin(), stored.end());
  if (const CK_RV rv = session.EncryptInit(&mechanism, wrapping_key); rv != CKR_OK) return rv;
  // A length query and a short buffer keep an encryption running, and the caller, who started
  // none, could never end this one. The next call starts it again.
  const ScopeExit end_encryption([&] { session.AbortEncryption(); });
  return session.Encrypt(value.data(), value.size(), out, &out_length);
}

CK_RV UnwrapKey(Session& session, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE unwrapping_key,
                ByteView wrapped, Template entries, CK_OBJECT_HANDLE& key) {
  if (!IsRsa(mechanism) && !IsTripleDesCbc(mechanism)) return CKR_MECHANISM_INVALID;
  SecureBytes plain;
  const CK_RV rv = DecryptWhole(session, mechanism, unwrapping_key, wrapped, plain);
  if (rv != CKR_OK) return rv;
  return IsRsa(mechanism) ? CreateSecretKey(session, plain, entries, key)
                          : CreatePrivateKey(session, plain, entries, key);
}

}  // namespace qx
