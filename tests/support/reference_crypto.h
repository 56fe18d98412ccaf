// libcrypto called directly: the independent source of expected values. All numbers and signatures
// are big-endian. A public-key operation needs only n and e, as in RsaKey{.n = n, .e = e}.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/openssl.h"
#include "support/test_keys.h"

namespace qx::test {

enum class Hash { kNone, kMd2, kMd5, kSha1 };

// kNone gives the data back.
Bytes ReferenceDigest(Hash hash, ByteView data);

// PKCS#1 v1.5. With kNone the data are padded as they are, without a DigestInfo.
Bytes ReferenceSign(const RsaKey& key, Hash hash, ByteView data);
bool ReferenceVerify(const RsaKey& key, Hash hash, ByteView data, ByteView signature);
Bytes ReferenceEncrypt(const RsaKey& key, ByteView plaintext);
std::optional<Bytes> ReferenceDecrypt(const RsaKey& key, ByteView ciphertext);

// Without padding. The block is as long as the modulus; one that does not fit gives no bytes.
Bytes ReferenceRawPublic(const RsaKey& key, ByteView block);
Bytes ReferenceRawPrivate(const RsaKey& key, ByteView block);

enum class MessageCipher { kDesCbcPad, kRc4 };

// The encryption of a whole message. RC4 takes no IV.
Bytes ReferenceEncipher(MessageCipher cipher, ByteView key, ByteView iv, ByteView plaintext);

OpenSslPtr<EVP_PKEY, EVP_PKEY_free> ToEvpKey(const RsaKey& key);
// The DER of an unencrypted PrivateKeyInfo.
Bytes ToPkcs8(const RsaKey& key);

struct CertificateOptions {
  std::string common_name = "Test";
  uint32_t serial = 1;
  std::string not_before = "20200101000000Z";
  std::string not_after = "20490101000000Z";
  // As in openssl.cnf: {"extendedKeyUsage", "clientAuth,msSmartcardLogin"},
  // {"subjectAltName", "otherName:msUPN;UTF8:ann@example.com"}.
  std::vector<std::pair<std::string, std::string>> extensions = {};
};

// A self-signed X.509 certificate in DER.
Bytes MakeCertificate(const RsaKey& key, const CertificateOptions& options = {});

}  // namespace qx::test
