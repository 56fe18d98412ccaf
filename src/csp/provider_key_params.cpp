// The parameters of session keys and user keys.
#include "csp/provider_context.h"
#include "platform/byte_reader.h"

namespace qx {
namespace {

constexpr DWORD kKeyPermissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_EXPORT;

}  // namespace

CspStatus ProviderContext::GetKeyParam(HCRYPTKEY key, DWORD param, ReplyBuffer reply) {
  if (const UserKey* const user_key = UserKeyOfHandle(key)) {
    return GetUserKeyParam(*user_key, param, reply);
  }
  if (!session_keys_.contains(key)) return NTE_BAD_KEY;
  const ObjectPtr object = FindKey(key);
  const KeyType* const type = KeyTypeOfSessionKey(object);
  const bool has_blocks = type != nullptr && type->block_size != 0;

  switch (param) {
    case KP_PERMISSIONS:
      return reply.SendNumber(kKeyPermissions);
    case KP_ALGID:
      return type != nullptr ? reply.SendNumber(type->algorithm) : NTE_BAD_ALGID;
    case KP_BLOCKLEN:
      return type != nullptr ? reply.SendNumber(type->block_size * 8) : NTE_BAD_ALGID;
    case KP_MODE:
      return has_blocks ? reply.SendNumber(CRYPT_MODE_CBC) : NTE_BAD_ALGID;
    case KP_IV:
      return has_blocks ? reply.Send(IvOf(*type)) : NTE_BAD_ALGID;
    case KP_SALT:
      if (type == nullptr || !type->variable_size) return NTE_BAD_ALGID;
      return reply.Send(type_states_[type->type].salt);
    case KP_KEYLEN:
      if (type == nullptr) return object ? NTE_BAD_ALGID : NTE_BAD_KEY;
      if (type->type == CKK_VENDOR_SCB2) return reply.SendNumber(type->key_size * 8);
      return reply.SendNumber(UnsaltedValue(*object, *type).size() * 8);
    case KP_EFFECTIVE_KEYLEN:
      if (type == nullptr || type->type != CKK_RC2) return NTE_BAD_ALGID;
      return reply.SendNumber(type_states_[CKK_RC2].rc2_effective_bits);
    default:
      return NTE_BAD_TYPE;
  }
}

CspStatus ProviderContext::GetUserKeyParam(const UserKey& key, DWORD param, ReplyBuffer reply) {
  switch (param) {
    case KP_PERMISSIONS:
      return reply.SendNumber(kKeyPermissions);
    case KP_ALGID:
      return reply.SendNumber(key.algorithm);
    case KP_BLOCKLEN:
      return key.encrypts ? SendModulusBits(key, reply) : NTE_BAD_TYPE;
    case KP_KEYLEN:
      return SendModulusBits(key, reply);
    case KP_CERTIFICATE:
      return ReadCertificate(key, reply);
    default:
      return NTE_BAD_TYPE;
  }
}

// Unlike the other answers, this one leaves the length of a large enough buffer as it is.
CspStatus ProviderContext::SendModulusBits(const UserKey& key, ReplyBuffer reply) const {
  if (!reply.Holds(sizeof(DWORD))) return reply.SendSize(sizeof(DWORD));
  size_t length = 0;
  if (const CspStatus status = UserKeyModulusLength(key, length); status != kCspOk) return status;
  const DWORD bits = static_cast<DWORD>(length) * 8;
  std::ranges::copy(BytesOf(bits), reply.Room().begin());
  return kCspOk;
}

CspStatus ProviderContext::SetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data) {
  const UserKey* const user_key = UserKeyOfHandle(key);
  const ObjectPtr object = FindKey(key);
  if (user_key == nullptr && !object) return NTE_BAD_UID;
  const KeyType* const type = KeyTypeOfSessionKey(object);

  switch (param) {
    case KP_IV:
      return type != nullptr ? SetIv(*type, data) : NTE_BAD_KEY;
    case KP_SALT:
    case KP_SALT_EX:
      return SetSalt(key, param, data);
    case KP_EFFECTIVE_KEYLEN:
      if (type == nullptr || type->type != CKK_RC2) return NTE_BAD_FLAGS;
      if (data == nullptr) return ERROR_INVALID_PARAMETER;
      type_states_[CKK_RC2].rc2_effective_bits = ByteReader({data, sizeof(DWORD)}).U32Le();
      return kCspOk;
    case KP_CERTIFICATE:
      return user_key != nullptr ? StoreCertificate(*user_key, data) : NTE_BAD_KEY;
    default:
      return NTE_BAD_TYPE;
  }
}

MutableByteView ProviderContext::IvOf(const KeyType& type) {
  return MutableByteView(type_states_[type.type].iv).first(type.block_size);
}

CspStatus ProviderContext::SetIv(const KeyType& type, const BYTE* data) {
  if (type.block_size == 0) return NTE_BAD_KEY;
  if (data == nullptr) return ERROR_INVALID_PARAMETER;
  std::ranges::copy(ByteView(data, type.block_size), IvOf(type).begin());
  // Callers set the IV to begin a message. One of this type that was left unfinished would
  // otherwise go on with its own chaining and pending bytes, and spoil the new one.
  const KeyType* const running = stream_ ? KeyTypeOfSessionKey(FindKey(stream_->key)) : nullptr;
  if (running != nullptr && running->type == type.type) EndStream();
  return kCspOk;
}

}  // namespace qx
