#include "support/reference_crypto.h"

#include <openssl/des.h>
#include <openssl/md2.h>
#include <openssl/md5.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <stdexcept>

namespace qx::test {
namespace {

using Rsa = OpenSslPtr<RSA, RSA_free>;

void Require(bool done, const std::string& what) {
  if (!done) throw std::runtime_error("libcrypto cannot " + what);
}

Rsa ToRsa(const RsaKey& key) {
  const auto number = [](const Bytes& bytes) {
    return bytes.empty() ? nullptr : BytesToBignum(bytes).release();
  };
  Rsa rsa(RSA_new());
  Require(RSA_set0_key(rsa.get(), number(key.n), number(key.e), number(key.d)) == 1, "set the key");
  if (!key.p.empty()) {
    RSA_set0_factors(rsa.get(), number(key.p), number(key.q));
    RSA_set0_crt_params(rsa.get(), number(key.dmp1), number(key.dmq1), number(key.iqmp));
  }
  return rsa;
}

std::optional<Bytes> Apply(decltype(RSA_public_encrypt)* operation, const RsaKey& key,
                           ByteView input, int padding) {
  Bytes output(key.n.size());
  const int length = operation(static_cast<int>(input.size()), input.data(), output.data(),
                               ToRsa(key).get(), padding);
  if (length < 0) return std::nullopt;
  output.resize(static_cast<size_t>(length));
  return output;
}

int NidOf(Hash hash) {
  if (hash == Hash::kMd2) return NID_md2;
  return hash == Hash::kMd5 ? NID_md5 : NID_sha1;
}

void AddExtension(X509* certificate, const std::string& name, const std::string& value) {
  X509V3_CTX context{};
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(
      X509V3_EXT_nconf(nullptr, &context, name.c_str(), value.c_str()));
  Require(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "add " + name);
}

}  // namespace

Bytes ReferenceDigest(Hash hash, ByteView data) {
  if (hash == Hash::kNone) return {data.begin(), data.end()};
  Bytes digest(hash == Hash::kSha1 ? SHA_DIGEST_LENGTH : MD5_DIGEST_LENGTH);
  if (hash == Hash::kMd2) MD2(data.data(), data.size(), digest.data());
  if (hash == Hash::kMd5) MD5(data.data(), data.size(), digest.data());
  if (hash == Hash::kSha1) SHA1(data.data(), data.size(), digest.data());
  return digest;
}

Bytes ReferenceSign(const RsaKey& key, Hash hash, ByteView data) {
  if (hash == Hash::kNone) return Apply(RSA_private_encrypt, key, data, RSA_PKCS1_PADDING).value();
  const Bytes digest = ReferenceDigest(hash, data);
  Bytes signature(key.n.size());
  unsigned length = 0;
  Require(RSA_sign(NidOf(hash), digest.data(), digest.size(), signature.data(), &length,
                   ToRsa(key).get()) == 1,
          "sign");
  return signature;
}

bool ReferenceVerify(const RsaKey& key, Hash hash, ByteView data, ByteView signature) {
  const Bytes digest = ReferenceDigest(hash, data);
  if (hash == Hash::kNone) {
    return Apply(RSA_public_decrypt, key, signature, RSA_PKCS1_PADDING) == digest;
  }
  return RSA_verify(NidOf(hash), digest.data(), digest.size(), signature.data(), signature.size(),
                    ToRsa(key).get()) == 1;
}

Bytes ReferenceEncrypt(const RsaKey& key, ByteView plaintext) {
  return Apply(RSA_public_encrypt, key, plaintext, RSA_PKCS1_PADDING).value();
}

std::optional<Bytes> ReferenceDecrypt(const RsaKey& key, ByteView ciphertext) {
  return Apply(RSA_private_decrypt, key, ciphertext, RSA_PKCS1_PADDING);
}

Bytes ReferenceRawPublic(const RsaKey& key, ByteView block) {
  return Apply(RSA_public_encrypt, key, block, RSA_NO_PADDING).value_or(Bytes());
}

Bytes ReferenceRawPrivate(const RsaKey& key, ByteView block) {
  return Apply(RSA_private_encrypt, key, block, RSA_NO_PADDING).value_or(Bytes());
}

Bytes ReferenceEncipher(MessageCipher cipher, ByteView key, ByteView iv, ByteView plaintext) {
  Bytes data(plaintext.begin(), plaintext.end());
  if (cipher == MessageCipher::kRc4) {
    RC4_KEY state;
    RC4_set_key(&state, static_cast<int>(key.size()), key.data());
    RC4(&state, data.size(), data.data(), data.data());
    return data;
  }
  Require(key.size() == sizeof(DES_cblock) && iv.size() == sizeof(DES_cblock), "take that DES key");
  const size_t padding = sizeof(DES_cblock) - data.size() % sizeof(DES_cblock);
  data.insert(data.end(), padding, static_cast<uint8_t>(padding));
  DES_cblock key_block;
  DES_cblock chain;
  std::copy(key.begin(), key.end(), key_block);
  std::copy(iv.begin(), iv.end(), chain);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key_block, &schedule);
  DES_ncbc_encrypt(data.data(), data.data(), static_cast<long>(data.size()), &schedule, &chain,
                   DES_ENCRYPT);
  return data;
}

OpenSslPtr<EVP_PKEY, EVP_PKEY_free> ToEvpKey(const RsaKey& key) {
  OpenSslPtr<EVP_PKEY, EVP_PKEY_free> result(EVP_PKEY_new());
  Require(EVP_PKEY_set1_RSA(result.get(), ToRsa(key).get()) == 1, "wrap the key");
  return result;
}

Bytes ToPkcs8(const RsaKey& key) {
  const OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      EVP_PKEY2PKCS8(ToEvpKey(key).get()));
  Bytes der(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr)));
  uint8_t* next = der.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &next);
  return der;
}

Bytes MakeCertificate(const RsaKey& key, const CertificateOptions& options) {
  const OpenSslPtr<X509, X509_free> owner(X509_new());
  X509* const certificate = owner.get();
  X509_NAME* const name = X509_get_subject_name(certificate);
  const auto signer = ToEvpKey(key);
  const auto set_time = [](ASN1_TIME* time, const std::string& text) {
    Require(ASN1_TIME_set_string_X509(time, text.c_str()) == 1, "read the time " + text);
  };

  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), options.serial);
  Require(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                     AsBytesWithNul(options.common_name).data(), -1, -1, 0) == 1,
          "set the name");
  X509_set_issuer_name(certificate, name);
  set_time(X509_getm_notBefore(certificate), options.not_before);
  set_time(X509_getm_notAfter(certificate), options.not_after);
  X509_set_pubkey(certificate, signer.get());
  for (const auto& [extension, value] : options.extensions) {
    AddExtension(certificate, extension, value);
  }
  Require(X509_sign(certificate, signer.get(), EVP_sha1()) > 0, "sign the certificate");

  Bytes der(static_cast<size_t>(i2d_X509(certificate, nullptr)));
  uint8_t* cursor = der.data();
  i2d_X509(certificate, &cursor);
  return der;
}

}  // namespace qx::test
