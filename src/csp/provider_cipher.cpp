// Encryption and decryption in the caller's buffer.
//
// CryptoAPI has no call that starts a message, only a flag on its last piece. A context therefore
// runs one stream at a time: a piece for the same key and direction continues it, and any other
// piece starts a new one in its place. The key stream of RC4 runs on past the last piece. A piece
// whose output has no room in the caller's buffer is refused before it touches any stream, so that
// the caller can give it again with more room and the message goes on.
#include "csp/provider_context.h"
#include "pkcs11/block_padding.h"
#include "platform/byte_writer.h"
#include "platform/scope_exit.h"

namespace qx {

CspStatus ProviderContext::Encrypt(HCRYPTKEY key, bool final, BYTE* data, DWORD* length,
                                   DWORD capacity) {
  if (length == nullptr) return ERROR_INVALID_PARAMETER;
  if (key == EXCHANGE_KEY_HANDLE) {
    return ExchangeKeyCrypt(Direction::kEncrypt, data, *length, capacity);
  }
  const KeyType* type = nullptr;
  CspStatus status = FindCipher(key, Direction::kEncrypt, type);
  if (status != kCspOk) return status;
  if (type->block_size != 0) return EncryptBlock(key, *type, final, data, *length, capacity);
  status = UseStream(Direction::kEncrypt, key, *type);
  if (status != kCspOk) return status;
  return data != nullptr ? UpdateStream(data, *length, *length) : kCspOk;
}

CspStatus ProviderContext::Decrypt(HCRYPTKEY key, bool final, BYTE* data, DWORD* length) {
  if (length == nullptr) return ERROR_INVALID_PARAMETER;
  if (key == EXCHANGE_KEY_HANDLE) {
    return ExchangeKeyCrypt(Direction::kDecrypt, data, *length, *length);
  }
  const KeyType* type = nullptr;
  CspStatus status = FindCipher(key, Direction::kDecrypt, type);
  if (status != kCspOk) return status;
  if (type->block_size != 0) {
    if (!final && *length % type->block_size != 0) return NTE_BAD_DATA;
    if (data == nullptr) return ERROR_INVALID_PARAMETER;
  }
  status = UseStream(Direction::kDecrypt, key, *type);
  if (status != kCspOk) return status;
  if (type->block_size != 0 && final) return DecryptLastBlocks(*type, data, *length);
  return data != nullptr ? UpdateStream(data, *length, *length) : kCspOk;
}

CspStatus ProviderContext::FindCipher(HCRYPTKEY key, Direction direction, const KeyType*& type) {
  const ObjectPtr object = FindKey(key);
  if (!object || !object->Number(CKA_KEY_TYPE)) return NTE_BAD_KEY;
  type = KeyTypeOfSessionKey(object);
  if (type == nullptr) return direction == Direction::kEncrypt ? NTE_BAD_ALGID : NTE_BAD_KEY;
  return type->on_card ? EnsureUserLogin() : kCspOk;
}

const ProviderContext::Stream* ProviderContext::RunningStream(Direction direction,
                                                              HCRYPTKEY key) const {
  const bool running = stream_ && stream_->direction == direction && stream_->key == key;
  return running ? &*stream_ : nullptr;
}

CspStatus ProviderContext::UseStream(Direction direction, HCRYPTKEY key, const KeyType& type) {
  if (RunningStream(direction, key) != nullptr) return kCspOk;
  EndStream();

  ByteWriter writer;
  if (type.type == CKK_RC2) writer.U32Le(type_states_[CKK_RC2].rc2_effective_bits);
  SecureBytes parameter = writer.Put(IvOf(type)).Finish();
  const bool encrypt = direction == Direction::kEncrypt;
  const CK_MECHANISM mechanism = {encrypt ? type.encrypt : type.decrypt, parameter.data(),
                                  parameter.size()};
  const CK_RV rv = encrypt ? EncryptInit(&mechanism, key) : DecryptInit(&mechanism, key);
  if (rv != CKR_OK) return NTE_FAIL;
  stream_ = Stream{direction, key};
  return kCspOk;
}

void ProviderContext::EndStream() {
  AbortEncryption();
  AbortDecryption();
  stream_.reset();
}

// Turns `length` bytes at `data` into `out_length` bytes. A failure ends the stream.
CspStatus ProviderContext::UpdateStream(BYTE* data, DWORD length, DWORD out_length) {
  if (length == 0) return kCspOk;
  const CK_RV rv = stream_->direction == Direction::kEncrypt
                       ? EncryptUpdate(data, length, data, &out_length)
                       : DecryptUpdate(data, length, data, &out_length);
  if (rv == CKR_OK) return kCspOk;
  EndStream();
  return NTE_FAIL;
}

CspStatus ProviderContext::EncryptBlock(HCRYPTKEY key, const KeyType& type, bool final, BYTE* data,
                                        DWORD& length, DWORD capacity) {
  const auto block = static_cast<DWORD>(type.block_size);
  if (length > MAXDWORD - 2 * block) return NTE_BAD_LEN;
  const Stream* const running = RunningStream(Direction::kEncrypt, key);
  const DWORD total = (running != nullptr ? running->pending : 0) + length;
  const DWORD whole_blocks = total - total % block;
  CK_ULONG last_block = final ? block : 0;
  // Before the stream, its waiting bytes or its chain of blocks can change.
  if (data != nullptr && capacity < whole_blocks + last_block) return ERROR_MORE_DATA;

  if (const CspStatus status = UseStream(Direction::kEncrypt, key, type); status != kCspOk) {
    return status;
  }
  if (data == nullptr) {
    length = whole_blocks + block;
    return kCspOk;
  }
  ScopeExit end_stream([this] { EndStream(); });
  if (UpdateStream(data, length, whole_blocks) != kCspOk) return NTE_FAIL;
  if (final) {
    if (EncryptFinal(data + whole_blocks, &last_block) != CKR_OK) return NTE_FAIL;
  } else {
    stream_->pending = total - whole_blocks;
    end_stream.Dismiss();
  }
  length = whole_blocks + last_block;
  return kCspOk;
}

CspStatus ProviderContext::DecryptLastBlocks(const KeyType& type, BYTE* data, DWORD& length) {
  const ScopeExit end_stream([this] { EndStream(); });
  if (length == 0 || length % type.block_size != 0) return NTE_FAIL;
  if (UpdateStream(data, length, length) != kCspOk) return NTE_FAIL;
  const std::optional<size_t> unpadded = UnpadBlock({data, length}, type.block_size);
  if (!unpadded) return NTE_BAD_DATA;
  length = static_cast<DWORD>(*unpadded);
  return kCspOk;
}

CspStatus ProviderContext::ExchangeKeyCrypt(Direction direction, BYTE* data, DWORD& length,
                                            DWORD capacity) const {
  if (!Container()) return NTE_FAIL;
  const bool encrypt = direction == Direction::kEncrypt;
  const ObjectPtr key = Member(encrypt ? kExchangeKey.public_key : kExchangeKey.private_key);
  if (!key) return NTE_BAD_KEYSET;
  if (data == nullptr) {
    size_t modulus_length = 0;
    const CspStatus status = UserKeyModulusLength(kExchangeKey, modulus_length);
    if (status == kCspOk) length = static_cast<DWORD>(modulus_length);
    return status;
  }
  if (length > capacity) return ERROR_MORE_DATA;

  const ByteView input(data, length);
  SecureBytes output;
  CK_RV rv = CKR_OK;
  if (encrypt) {
    const RsaSession::Outcome outcome = Rsa(*key).Encrypt(input, output);
    // Only an encryption that was tried can blame the key.
    if (!outcome.started) return NTE_FAIL;
    rv = outcome.rv;
  } else {
    rv = Rsa(*key).Decrypt(Reversed(input), output);
  }
  if (rv != CKR_OK) return rv == CKR_HOST_MEMORY ? NTE_NO_MEMORY : NTE_BAD_KEY;
  if (output.size() > capacity) return ERROR_MORE_DATA;
  if (encrypt) ReverseBytes(output);
  std::ranges::copy(output, data);
  length = static_cast<DWORD>(output.size());
  return kCspOk;
}

}  // namespace qx
