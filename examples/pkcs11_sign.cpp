// pkcs11_sign PIN FILE SIGNATURE
//
// Finds a token, logs in, generates an RSA key pair on it and signs FILE with the new key (PKCS#1
// v1.5 with SHA-1). Prints the public key, with which anyone can check the signature.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace {

using Bytes = std::vector<CK_BYTE>;

// Stays null until LoadModule fills it, and the other functions call the token library through it,
// so LoadModule has to run first.
CK_FUNCTION_LIST* p11 = nullptr;

// A code of 0 means that there is none to show. The shorter format then leaves `code` unused,
// which printf allows for surplus arguments.
[[noreturn]] void Fail(const char* what, unsigned long code = 0) {
  std::fprintf(stderr, code != 0 ? "%s failed with 0x%lX\n" : "%s\n", what, code);
  std::exit(EXIT_FAILURE);
}

void Check(CK_RV result, const char* what) {
  if (result != CKR_OK) Fail(what, result);
}

// C_GetFunctionList is the one export looked up by name, and PKCS#11 lets it be called before
// C_Initialize. The module stays loaded because `p11` points into it.
void LoadModule() {
  HMODULE module = LoadLibraryA("qxcsp_mireth.dll");
  if (module == nullptr) Fail("Loading qxcsp_mireth.dll", GetLastError());
  const auto get_function_list =
      reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(module, "C_GetFunctionList"));
  Check(get_function_list(&p11), "C_GetFunctionList");
  Check(p11->C_Initialize(nullptr), "C_Initialize");
}

CK_SLOT_ID FindToken() {
  CK_SLOT_ID slots[4];
  // Goes in as the room in `slots` and comes back as the number of slots found. With more than
  // four, the call reports that the buffer is too small and Check ends the program.
  CK_ULONG count = std::size(slots);
  Check(p11->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
  if (count == 0) Fail("No token is plugged in.");
  CK_TOKEN_INFO token;
  Check(p11->C_GetTokenInfo(slots[0], &token), "C_GetTokenInfo");
  // Both fields are padded with blanks and have no terminating zero, so the precisions 32 and 16
  // keep printf within them.
  std::printf("Slot %lu holds the token %.32s serial %.16s\n", slots[0], token.label,
              token.serialNumber);
  return slots[0];
}

// The private key is made on the token and never leaves it.
void GenerateKeyPair(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* public_key,
                     CK_OBJECT_HANDLE* private_key) {
  // The templates hold only pointers to `yes` and `bits`, so both must live until
  // C_GenerateKeyPair returns. CKA_TOKEN makes the keys outlast the session, so each successful
  // run leaves another pair on the token.
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE public_template[] = {{CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE private_template[] = {{CKA_TOKEN, &yes, sizeof yes}};
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  Check(p11->C_GenerateKeyPair(session, &mechanism, public_template, std::size(public_template),
                               private_template, std::size(private_template), public_key,
                               private_key),
        "C_GenerateKeyPair");
}

void PrintNumber(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type,
                 const char* name) {
  // Room for 2048 bits. The modulus made here has 1024, so it takes 128 bytes and prints as 256
  // digits.
  CK_BYTE number[256];
  CK_ATTRIBUTE attribute = {type, number, sizeof number};
  Check(p11->C_GetAttributeValue(session, key, &attribute, 1), "C_GetAttributeValue");
  std::printf("  %s ", name);
  // The call has replaced the buffer size in `ulValueLen` with the length of the value. Numbers
  // come with the highest byte first, so 65537 prints as 010001.
  for (CK_ULONG i = 0; i < attribute.ulValueLen; ++i) std::printf("%02X", number[i]);
  std::printf("\n");
}

Bytes Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, Bytes& data) {
  // This mechanism does the hashing too, so C_Sign is given the whole file and not a digest.
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  Check(p11->C_SignInit(session, &mechanism, key), "C_SignInit");
  CK_ULONG length = 0;
  // Without a buffer, C_Sign only reports the length needed and leaves the operation open, so the
  // second call needs no new C_SignInit.
  Check(p11->C_Sign(session, data.data(), data.size(), nullptr, &length), "C_Sign");
  Bytes signature(length);
  Check(p11->C_Sign(session, data.data(), data.size(), signature.data(), &length), "C_Sign");
  // The first length may be more than the signature takes; the second call sets the real one.
  signature.resize(length);
  return signature;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: pkcs11_sign PIN FILE SIGNATURE");
  // Read before the token is touched, so a wrong path doesn't cost a key pair.
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) Fail("Cannot read the file to be signed.");
  Bytes data(std::istreambuf_iterator<char>(file), {});

  LoadModule();
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  // Creating token objects takes a read-write session, and PKCS#11 wants the serial flag in every
  // case.
  Check(p11->C_OpenSession(FindToken(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                           &session),
        "C_OpenSession");
  Check(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(argv[1]),
                     std::strlen(argv[1])),
        "C_Login");

  CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE private_key = CK_INVALID_HANDLE;
  GenerateKeyPair(session, &public_key, &private_key);
  std::printf("Generated an RSA key pair on the token\n");
  PrintNumber(session, public_key, CKA_MODULUS, "modulus");
  PrintNumber(session, public_key, CKA_PUBLIC_EXPONENT, "exponent");

  const Bytes signature = Sign(session, private_key, data);
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(signature.data()),
            static_cast<std::streamsize>(signature.size()));
  // Flushing first brings out errors that buffering would hide until after the success message.
  if (!out.flush()) Fail("Cannot write the signature.");
  std::printf("Signed %s into %s\n", argv[2], argv[3]);

  Check(p11->C_CloseSession(session), "C_CloseSession");
  Check(p11->C_Finalize(nullptr), "C_Finalize");
}
