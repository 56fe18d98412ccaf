// cryptoapi_sign PIN FILE SIGNATURE
//
// Signs FILE (PKCS#1 v1.5 with SHA-1) with the key in the token's default container. A key pair
// that was made through PKCS#11, as by pkcs11_sign, is in a container too.

#include <windows.h>

// A block of its own, because it needs the types above.
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr const char* kProvider = "Quorvex HalvikZalt CSP for Mireth v1.0";

[[noreturn]] void Fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(EXIT_FAILURE);
}

void Check(BOOL succeeded, const char* what) {
  if (succeeded) return;
  std::fprintf(stderr, "%s failed with 0x%lX\n", what, GetLastError());
  std::exit(EXIT_FAILURE);
}

HCRYPTPROV OpenDefaultContainer(const char* pin) {
  // Leave out CRYPT_SILENT and the PIN, and the provider asks the user when it needs to.
  HCRYPTPROV provider = 0;
  Check(CryptAcquireContextA(&provider, nullptr, kProvider, PROV_RSA_FULL, CRYPT_SILENT),
        "CryptAcquireContext");
  Check(CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0),
        "CryptSetProvParam");

  char name[MAX_PATH + 1];
  DWORD length = sizeof name;
  Check(CryptGetProvParam(provider, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &length, 0),
        "CryptGetProvParam");
  std::printf("Opened the container %s\n", name);
  return provider;
}

// A pair that may also decrypt, as PKCS#11 makes them by default, is the container's exchange key.
Bytes Sign(HCRYPTPROV provider, const Bytes& data) {
  HCRYPTHASH hash = 0;
  Check(CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash), "CryptCreateHash");
  Check(CryptHashData(hash, data.data(), data.size(), 0), "CryptHashData");
  DWORD length = 0;
  Check(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &length), "CryptSignHash");
  Bytes signature(length);
  Check(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length),
        "CryptSignHash");
  Check(CryptDestroyHash(hash), "CryptDestroyHash");

  // CryptoAPI puts the least significant byte first; everyone else expects it last.
  std::reverse(signature.begin(), signature.end());
  return signature;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: cryptoapi_sign PIN FILE SIGNATURE");
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) Fail("Cannot read the file to be signed.");
  const Bytes data(std::istreambuf_iterator<char>(file), {});

  const HCRYPTPROV provider = OpenDefaultContainer(argv[1]);
  const Bytes signature = Sign(provider, data);
  Check(CryptReleaseContext(provider, 0), "CryptReleaseContext");

  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(signature.data()),
            static_cast<std::streamsize>(signature.size()));
  if (!out.flush()) Fail("Cannot write the signature.");
  std::printf("Signed %s into %s\n", argv[2], argv[3]);
}
