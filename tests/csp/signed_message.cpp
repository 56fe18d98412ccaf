// The Windows half of signed_message_test.sh: crypt32 does everything, with a key on the token.
#include <fstream>

#include "platform/certificate_context.h"
#include "support/csp_test.h"

namespace qx::test {
namespace {

using SignedMessage = CspTest;

// Makes a self-signed certificate for a key on the token, stores it there, and has crypt32 sign a
// message with it. SelfSign records container and provider in the certificate context, which is
// how SignMessage gets to the private key with nothing but that context. The test then finds the
// certificate again through PKCS#11 and writes both results to the working directory.
void WriteFile(const char* path, ByteView bytes) {
  EXPECT_TRUE(std::ofstream(path, std::ios::binary) << AsText(bytes));
}

CertificateContext SelfSign(HCRYPTPROV context, std::wstring container) {
  Bytes name = Fetch([](BYTE* data, DWORD* size) {
    return CertStrToNameA(X509_ASN_ENCODING, "CN=Ann", CERT_X500_NAME_STR, nullptr, data, size,
                          nullptr);
  });
  // The subject and the key description point into local buffers, so name, provider and container
  // must live until the certificate is made. The container is taken by value because the structure
  // wants writable text.
  CERT_NAME_BLOB subject = {name.size(), name.data()};
  const std::string_view provider_name = kEdition.provider_name;
  // Widens character by character, which is right for ASCII names.
  std::wstring provider(provider_name.begin(), provider_name.end());
  CRYPT_KEY_PROV_INFO key = {.pwszContainerName = container.data(),
                             .pwszProvName = provider.data(),
                             .dwProvType = PROV_RSA_FULL,
                             .dwKeySpec = AT_SIGNATURE};
  return CertificateContext(CertCreateSelfSignCertificate(context, &subject, 0, &key, nullptr,
                                                          nullptr, nullptr, nullptr));
}

Bytes SignMessage(PCCERT_CONTEXT signer, ByteView text) {
  std::string digest = szOID_OIWSEC_sha1;
  // Listing the signer as a message certificate puts it into the message, so a reader can find the
  // key to verify with.
  CRYPT_SIGN_MESSAGE_PARA parameters = {.cbSize = sizeof parameters,
                                        .dwMsgEncodingType = kCertificateEncoding,
                                        .pSigningCert = signer,
                                        .HashAlgorithm = {digest.data()},
                                        .cMsgCert = 1,
                                        .rgpMsgCert = &signer};
  const BYTE* piece = text.data();
  DWORD piece_size = text.size();
  return Fetch([&](BYTE* data, DWORD* size) {
    // FALSE asks for a message that contains the text rather than a detached signature.
    return CryptSignMessage(&parameters, FALSE, 1, &piece, &piece_size, data, size);
  });
}

TEST_F(SignedMessage, IsWrittenWithTheCertificateThatPkcs11Finds) {
  const ContextHandle context = NewContainer("mail");
  const KeyHandle key = GenKey(context, AT_SIGNATURE);
  const CertificateContext certificate = SelfSign(context, L"mail");
  ASSERT_NE(certificate, nullptr) << ErrorOf(FALSE);
  // No length is passed, so the encoding itself has to say where the certificate ends.
  ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, certificate->pbCertEncoded, 0));

  // After plugging in again, the search below has to find what was really stored on the token. The
  // login makes the private key visible.
  Replug();
  Login();
  const auto stored = FindOne({{CKA_CLASS, CKO_CERTIFICATE}, {CKA_LABEL, "Ann's Ann ID"}});
  // The shared CKA_ID is what ties a certificate to its key for PKCS#11 applications.
  EXPECT_EQ(Find({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_ID, Get(stored, CKA_ID)}}).size(), 1U);
  WriteFile("certificate.der", Get(stored, CKA_VALUE));
  WriteFile("message.p7", SignMessage(certificate.get(), AsBytes("Signed on the token.")));
}

}  // namespace
}  // namespace qx::test
