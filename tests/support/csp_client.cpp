#include "support/csp_client.h"

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "platform/edition_profile.h"
#include "support/reference_crypto.h"

namespace qx::test {
namespace {

ByteWriter StartRsaBlob(BYTE type, std::string_view magic, const RsaKey& key, ALG_ID algorithm) {
  const PUBLICKEYSTRUC header = {type, CUR_BLOB_VERSION, 0, algorithm};
  ByteWriter blob;
  blob.Put(BytesOf(header)).Put(AsBytes(magic)).U32Le(key.n.size() * 8);
  blob.Put(Reversed(key.e)).Fill(4 - key.e.size(), 0).Put(Reversed(key.n));
  return blob;
}

}  // namespace

LONG ErrorOf(BOOL succeeded) {
  if (succeeded) return kOk;
  return GetLastError() != ERROR_SUCCESS ? static_cast<LONG>(GetLastError()) : -1;
}

void RegisterProvider() {
  const std::string path =
      R"(SOFTWARE\Microsoft\Cryptography\Defaults\Provider\)" + std::string(kEdition.provider_name);
  const DWORD type = PROV_RSA_FULL;
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, path.c_str(), "Type", REG_DWORD, &type, 4), kOk);
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, path.c_str(), "Image Path", REG_SZ, kModuleName,
                            std::string_view(kModuleName).size() + 1),
            kOk);
}

LONG TryAcquire(const char* container, DWORD flags, ContextHandle* context) {
  HCRYPTPROV acquired = 0;
  const LONG error = ErrorOf(
      CryptAcquireContextA(&acquired, container, kEdition.provider_name, PROV_RSA_FULL, flags));
  if (error != kOk || (flags & CRYPT_DELETEKEYSET) != 0) return error;
  ContextHandle unwanted;
  *(context != nullptr ? context : &unwanted)->Out() = acquired;
  return kOk;
}

ContextHandle Acquire(const char* container, DWORD flags) {
  ContextHandle context;
  EXPECT_EQ(TryAcquire(container, flags, &context), kOk);
  return context;
}

ContextHandle AcquireSoftwareProvider() {
  ContextHandle context;
  EXPECT_TRUE(CryptAcquireContextA(context.Out(), nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL,
                                   CRYPT_VERIFYCONTEXT));
  return context;
}

LONG GivePin(HCRYPTPROV provider, const char* pin) {
  const auto* const data = reinterpret_cast<const BYTE*>(pin);
  return ErrorOf(CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, data, 0));
}

LONG TryProvParam(HCRYPTPROV provider, DWORD param, Bytes* value) {
  return TryFetch(
      [&](BYTE* data, DWORD* size) { return CryptGetProvParam(provider, param, data, size, 0); },
      value);
}

std::string ContainerNameOf(HCRYPTPROV provider) {
  Bytes name;
  EXPECT_EQ(TryProvParam(provider, PP_CONTAINER, &name), kOk);
  return std::string(TextUpToNul(name));
}

std::vector<std::string> EnumerateContainers(HCRYPTPROV provider) {
  DWORD capacity = 0;
  EXPECT_TRUE(CryptGetProvParam(provider, PP_ENUMCONTAINERS, nullptr, &capacity, CRYPT_FIRST));
  Bytes name(capacity);
  std::vector<std::string> names;
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    DWORD size = capacity;
    if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, name.data(), &size, flags)) break;
    names.emplace_back(TextUpToNul(name));
    EXPECT_EQ(size, names.back().size() + 1);
  }
  EXPECT_EQ(ErrorOf(FALSE), ERROR_NO_MORE_ITEMS);
  return names;
}

HashHandle HashOf(HCRYPTPROV provider, ByteView data, ALG_ID algorithm) {
  HashHandle hash;
  EXPECT_EQ(ErrorOf(CryptCreateHash(provider, algorithm, 0, 0, hash.Out())), kOk);
  EXPECT_EQ(ErrorOf(CryptHashData(hash, data.data(), data.size(), 0)), kOk);
  return hash;
}

Bytes HashValue(HCRYPTHASH hash) {
  return Fetch(
      [&](BYTE* data, DWORD* size) { return CryptGetHashParam(hash, HP_HASHVAL, data, size, 0); });
}

LONG TrySignHash(HCRYPTHASH hash, DWORD key_spec, Bytes* signature, DWORD flags) {
  return TryFetch(
      [&](BYTE* data, DWORD* size) {
        return CryptSignHashA(hash, key_spec, nullptr, flags, data, size);
      },
      signature);
}

bool ContainerSignsAs(HCRYPTPROV provider, DWORD key_spec, const RsaKey& key) {
  const ByteView message = AsBytes("message");
  Bytes signature;
  return TrySignHash(HashOf(provider, message), key_spec, &signature) == kOk &&
         ReferenceVerify(key, Hash::kSha1, message, Reversed(signature));
}

Bytes PublicKeyBlob(const RsaKey& key, ALG_ID algorithm) {
  return ToBytes(StartRsaBlob(PUBLICKEYBLOB, "RSA1", key, algorithm).View());
}

Bytes PrivateKeyBlob(const RsaKey& key, ALG_ID algorithm) {
  ByteWriter blob = StartRsaBlob(PRIVATEKEYBLOB, "RSA2", key, algorithm);
  for (const Bytes& half : {key.p, key.q, key.dmp1, key.dmq1, key.iqmp}) {
    blob.Put(Reversed(half)).Fill(key.n.size() / 2 - half.size(), 0);
  }
  return ToBytes(blob.Put(Reversed(key.d)).Fill(key.n.size() - key.d.size(), 0).View());
}

LONG TryImport(HCRYPTPROV provider, ByteView blob, KeyHandle* key, HCRYPTKEY unwrapping_key) {
  KeyHandle unwanted;
  HCRYPTKEY* const out = (key != nullptr ? key : &unwanted)->Out();
  return ErrorOf(CryptImportKey(provider, blob.data(), blob.size(), unwrapping_key, 0, out));
}

KeyHandle Import(HCRYPTPROV provider, ByteView blob, HCRYPTKEY unwrapping_key) {
  KeyHandle key;
  EXPECT_EQ(TryImport(provider, blob, &key, unwrapping_key), kOk);
  return key;
}

Bytes Export(HCRYPTKEY key, DWORD blob_type, HCRYPTKEY wrapping_key) {
  return Fetch([&](BYTE* data, DWORD* size) {
    return CryptExportKey(key, wrapping_key, blob_type, 0, data, size);
  });
}

KeyHandle GenKey(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags) {
  KeyHandle key;
  EXPECT_EQ(ErrorOf(CryptGenKey(provider, algorithm, flags, key.Out())), kOk);
  return key;
}

KeyHandle UserKey(HCRYPTPROV provider, DWORD key_spec) {
  KeyHandle key;
  EXPECT_EQ(ErrorOf(CryptGetUserKey(provider, key_spec, key.Out())), kOk);
  return key;
}

LONG TryKeyParam(HCRYPTKEY key, DWORD param, Bytes* value) {
  return TryFetch(
      [&](BYTE* data, DWORD* size) { return CryptGetKeyParam(key, param, data, size, 0); }, value);
}

Bytes KeyParam(HCRYPTKEY key, DWORD param) {
  Bytes value;
  EXPECT_EQ(TryKeyParam(key, param, &value), kOk);
  return value;
}

DWORD KeyNumber(HCRYPTKEY key, DWORD param) {
  const Bytes value = KeyParam(key, param);
  EXPECT_EQ(value.size(), sizeof(DWORD));
  return ByteReader(value).U32Le();
}

LONG SetKeyParam(HCRYPTKEY key, DWORD param, ByteView value) {
  return ErrorOf(CryptSetKeyParam(key, param, value.data(), 0));
}

Bytes EncryptPiece(HCRYPTKEY key, ByteView data, bool final) {
  constexpr size_t kRoomForAnyBlock = 128;
  Bytes buffer = ToBytes(data);
  DWORD length = buffer.size();
  buffer.resize(length + kRoomForAnyBlock);
  EXPECT_EQ(ErrorOf(CryptEncrypt(key, 0, final, 0, buffer.data(), &length, buffer.size())), kOk);
  buffer.resize(length);
  return buffer;
}

Bytes DecryptPiece(HCRYPTKEY key, ByteView data, bool final) {
  Bytes buffer = ToBytes(data);
  DWORD length = buffer.size();
  buffer.push_back(0);  // Never a null pointer.
  EXPECT_EQ(ErrorOf(CryptDecrypt(key, 0, final, 0, buffer.data(), &length)), kOk);
  buffer.resize(length);
  return buffer;
}

}  // namespace qx::test
