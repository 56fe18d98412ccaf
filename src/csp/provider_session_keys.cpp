// A context's session keys, which are session objects of its slot, and their salts.
#include <openssl/rand.h>

#include <tuple>

#include "csp/key_derivation.h"
#include "csp/provider_context.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "token/objects/secret_key_object.h"

namespace qx {
namespace {

// A key that the provider makes itself can be used without a login.
AttributeList OwnKeyEntries(size_t size) {
  AttributeList entries;
  entries.AddFlag(CKA_PRIVATE, false)
      .AddFlag(CKA_ENCRYPT, true)
      .AddFlag(CKA_DECRYPT, true)
      .AddNumber(CKA_VALUE_LEN, size);
  return entries;
}

void AddSecretKeyEntries(const KeyType& type, AttributeList& entries) {
  entries.AddNumber(CKA_CLASS, CKO_SECRET_KEY)
      .AddNumber(CKA_KEY_TYPE, type.type)
      .AddFlag(CKA_TOKEN, false);
}

// The salt that a caller gives for a key with `room` bytes to spare. KP_SALT fills all of them.
CspStatus ReadSalt(DWORD param, const BYTE* data, size_t room, ByteView& salt) {
  size_t size = room;
  if (param == KP_SALT_EX) {
    if (data == nullptr) return ERROR_INVALID_PARAMETER;
    const auto blob = ByteReader({data, sizeof(CRYPT_DATA_BLOB)}).Read<CRYPT_DATA_BLOB>();
    if (blob.cbData > room) return NTE_FAIL;
    data = blob.pbData;
    size = blob.cbData;
  }
  if (size > kMaxSaltSize) return NTE_BAD_DATA;
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  salt = {data, size};
  return kCspOk;
}

}  // namespace

const KeyType* ProviderContext::KeyTypeOfSessionKey(const ObjectPtr& key) {
  const std::optional<uint32_t> type = key ? key->Number(CKA_KEY_TYPE) : std::nullopt;
  return type ? FindKeyType(&KeyType::type, *type) : nullptr;
}

CspStatus ProviderContext::AddSessionKey(const AttributeList& entries, HCRYPTKEY& key,
                                         std::optional<CK_MECHANISM_TYPE> generate) {
  Slot& slot = OwnSlot();
  for (;;) {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    const CK_RV rv = generate ? slot.GenerateKey(*generate, entries.View(), handle)
                              : slot.CreateObject(entries.View(), handle);
    if (rv != CKR_OK) return NTE_FAIL;
    if (session_keys_.try_emplace(handle, slot.FindObject(handle)).second) {
      key = handle;
      return kCspOk;
    }
    // Slots count their handles separately, and the caller still holds this one from another slot.
    if (slot.DestroyObject(handle) != CKR_OK) return NTE_FAIL;
  }
}

CspStatus ProviderContext::CreateSessionKey(const KeyType& type, ByteView value,
                                            AttributeList entries, HCRYPTKEY& key) {
  AddSecretKeyEntries(type, entries);
  entries.Add(CKA_VALUE, value);
  if (const CspStatus status = AddSessionKey(entries, key); status != kCspOk) return status;
  if (type.type == CKK_DES3 && value.size() == kDerived3DesKeySize) {
    std::static_pointer_cast<SecretKeyObject>(FindKey(key))->AllowShortValue();
  }
  return kCspOk;
}

CspStatus ProviderContext::GenKey(ALG_ID algorithm, DWORD flags, HCRYPTKEY* key) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  if (const UserKey* const user_key = UserKeyOfKind(algorithm)) {
    const CspStatus status = GenerateUserKeyPair(*user_key, flags);
    if (status == kCspOk) *key = user_key->handle;
    return status;
  }
  const KeyType* const type = FindKeyType(&KeyType::algorithm, algorithm);
  return type != nullptr ? GenerateSessionKey(*type, flags, *key) : NTE_BAD_ALGID;
}

CspStatus ProviderContext::GenerateSessionKey(const KeyType& type, DWORD flags, HCRYPTKEY& key) {
  const bool sized = type.variable_size && RequestedBits(flags) != 0;
  const size_t size = sized ? RequestedBits(flags) / 8 : type.key_size;
  const bool salted = type.variable_size && (flags & CRYPT_CREATE_SALT) != 0;
  // A salt that was asked for and cannot be made is refused before there is a key.
  if (salted && !CanBeSalted(size)) return NTE_BAD_FLAGS;
  SecureBytes salt(kMaxSaltSize);
  if (salted && RAND_bytes(salt.data(), kMaxSaltSize) != 1) return NTE_FAIL;

  AttributeList entries = OwnKeyEntries(size);
  AddSecretKeyEntries(type, entries);
  if (const CspStatus status = AddSessionKey(entries, key, type.generate); status != kCspOk) {
    return status;
  }
  type_states_[type.type].salt.clear();
  if (!salted) return kCspOk;
  const CspStatus status = SetSalt(key, KP_SALT, salt.data());
  if (status != kCspOk) {
    std::ignore = DestroyKey(key);
    key = 0;
  }
  return status;
}

CspStatus ProviderContext::DeriveKey(ALG_ID algorithm, HCRYPTHASH base, DWORD flags,
                                     HCRYPTKEY* key) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  CspHash* const hash = FindHash(base);
  if (hash == nullptr) return NTE_BAD_UID;
  DerivedKey derived;
  CspStatus status = DeriveKeyValue(algorithm, *hash, flags, derived);
  if (status != kCspOk) return status;

  const ByteView value = derived.value;
  status = CreateSessionKey(*derived.type, value, OwnKeyEntries(value.size()), *key);
  if (status != kCspOk) return status;
  const ByteView salt = value.last(derived.salt_size);
  type_states_[derived.type->type].salt.assign(salt.begin(), salt.end());
  return kCspOk;
}

CspStatus ProviderContext::DestroyKey(HCRYPTKEY key) {
  if (UserKeyOfHandle(key) != nullptr) return kCspOk;
  if (!session_keys_.contains(key)) return NTE_BAD_KEY;
  if (!DestroySessionKey(key)) return NTE_FAIL;
  session_keys_.erase(key);
  return kCspOk;
}

void ProviderContext::ReleaseSessionKeys() {
  for (const auto& [key, object] : session_keys_) DestroySessionKey(key);
}

bool ProviderContext::DestroySessionKey(HCRYPTKEY key) {
  if (stream_ && stream_->key == key) EndStream();
  const ObjectPtr object = FindKey(key);
  if (const KeyType* const type = KeyTypeOfSessionKey(object)) type_states_.erase(type->type);
  return object && OwnSlot().DestroyObject(key) == CKR_OK;
}

// The salt is that of whichever key of the type was salted last. A key that is no longer than it
// cannot end with it.
ByteView ProviderContext::UnsaltedValue(const Obj_base& key, const KeyType& type) {
  const ByteView value = key.Value(CKA_VALUE);
  const size_t salt_size = type_states_[type.type].salt.size();
  return salt_size < value.size() ? value.first(value.size() - salt_size) : value;
}

CspStatus ProviderContext::SetSalt(HCRYPTKEY key, DWORD param, const BYTE* data) {
  // Salting cuts bytes off a key. Whoever could do that to another's key could find it out.
  const ObjectPtr object = session_keys_.contains(key) ? FindKey(key) : nullptr;
  if (!object) return NTE_BAD_KEY;
  if (object->Value(CKA_VALUE).size() > kSaltedKeySize) return NTE_FAIL;
  const KeyType* const type = KeyTypeOfSessionKey(object);
  if (type == nullptr || !type->variable_size) return NTE_BAD_KEY;

  const ByteView base = UnsaltedValue(*object, *type);
  ByteView salt;
  const CspStatus status = ReadSalt(param, data, kSaltedKeySize - base.size(), salt);
  if (status != kCspOk) return status;
  const SecureBytes value = ByteWriter().Put(base).Put(salt).Finish();
  if (object->SetAttributeValue(CKA_VALUE, value) != CKR_OK) return NTE_FAIL;
  type_states_[type->type].salt.assign(salt.begin(), salt.end());
  return kCspOk;
}

}  // namespace qx
