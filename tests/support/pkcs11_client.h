// An application of the shipped DLL, with one current session. Functions that return a CK_RV leave
// the judgement to the test; the others fail it when the module refuses.
#pragma once

#include <optional>
#include <ostream>

#include "simulator/chip/factory.h"
#include "support/loaded_module.h"
#include "support/templates.h"

namespace qx::test {

using Handles = std::vector<CK_OBJECT_HANDLE>;

inline constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
inline constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

struct KeyPair {
  CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE private_key = CK_INVALID_HANDLE;
};

struct Event {
  CK_ULONG code = 0;
  CK_ULONG param = 0;
  CK_SLOT_ID slot = 1;

  bool operator==(const Event&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << "slot " << event.slot << ": " << event.code << '(' << event.param << ')';
  }
};

// PKCS#11 takes its inputs through pointers that are not const.
inline CK_BYTE_PTR In(ByteView bytes) { return const_cast<CK_BYTE_PTR>(bytes.data()); }
inline CK_BYTE_PTR In(std::string_view text) { return In(AsBytes(text)); }

// For AuxFormatToken: a small token labelled "Fresh", with the PINs of the simulator's tokens.
inline constexpr FormatParams kFreshFormat = {.version = {1, 0},
                                              .label = "Fresh",
                                              .so_pin = sim::kSoPin.data(),
                                              .user_pin = sim::kUserPin.data(),
                                              .so_pin_tries = 5,
                                              .user_pin_tries = 5,
                                              .key_pair_count = 2,
                                              .public_area_size = 2048,
                                              .private_area_size = 2048,
                                              .customer_code_mode = CUSTOMER_CODE_MATCH_NONE};

class Pkcs11Client {
 public:
  // Does not call C_Initialize.
  explicit Pkcs11Client(const LoadedModule& module = LoadedModule::Shared())
      : p11(module.Functions()), vendor(module.Vendor()) {}

  [[nodiscard]] std::vector<CK_SLOT_ID> SlotsWithToken() const;
  [[nodiscard]] CK_TOKEN_INFO TokenInfo() const;
  [[nodiscard]] PinRetryInfo Retries() const;
  // The oldest event of the vendor queue, which fills from the first call on. Does not wait.
  std::optional<Event> PollEvent() const;

  // Opens a session on `slot` and makes it the current one.
  CK_SESSION_HANDLE OpenSession(CK_FLAGS flags = kReadWrite);
  [[nodiscard]] CK_STATE State() const;
  [[nodiscard]] CK_RV TryLogin(CK_USER_TYPE user, std::string_view pin) const;
  void Login() const;
  void LoginSo() const;
  void Logout() const;
  [[nodiscard]] CK_RV SetPin(std::string_view old_pin, std::string_view new_pin) const;

  [[nodiscard]] CK_RV TryCreate(const Attrs& attrs, CK_OBJECT_HANDLE* object = nullptr) const;
  CK_OBJECT_HANDLE Create(const Attrs& attrs) const;
  [[nodiscard]] CK_RV Destroy(CK_OBJECT_HANDLE object) const;
  [[nodiscard]] Handles Find(const Attrs& attrs = {}) const;
  // Exactly one object must match.
  [[nodiscard]] CK_OBJECT_HANDLE FindOne(const Attrs& attrs) const;
  // An attribute that the object lacks gives CKR_ATTRIBUTE_TYPE_INVALID.
  [[nodiscard]] CK_RV TryGet(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                             Bytes* value = nullptr) const;
  [[nodiscard]] Bytes Get(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
  [[nodiscard]] CK_RV Set(CK_OBJECT_HANDLE object, const Attrs& attrs) const;

  // Token keys, unless `both` says otherwise. The generated ones have 1024 bits.
  KeyPair ImportKeyPair(const RsaKey& key = TestKey(), const Attrs& both = {}) const;
  [[nodiscard]] CK_RV TryGenerateKeyPair(const Attrs& for_public = {},
                                         const Attrs& for_private = {},
                                         KeyPair* pair = nullptr) const;
  KeyPair GenerateKeyPair(const Attrs& both = {}) const;
  // The modulus and the public exponent of either half.
  [[nodiscard]] RsaKey PublicNumbers(CK_OBJECT_HANDLE key) const;

  // Whole operations: the init, a length query, and the single-part call.
  [[nodiscard]] CK_RV TrySign(CK_OBJECT_HANDLE key, ByteView data, Bytes* signature = nullptr,
                              CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS}) const;
  [[nodiscard]] Bytes Sign(CK_OBJECT_HANDLE key, ByteView data,
                           CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS}) const;
  [[nodiscard]] Bytes Encrypt(CK_OBJECT_HANDLE key, ByteView data, CK_MECHANISM mechanism) const;
  [[nodiscard]] Bytes Decrypt(CK_OBJECT_HANDLE key, ByteView data, CK_MECHANISM mechanism) const;
  // Whether libcrypto accepts a signature by `private_key` as one by `key`.
  [[nodiscard]] bool SignsAs(CK_OBJECT_HANDLE private_key, const RsaKey& key) const;

  // Makes a call that throws inside the module, by asking for more memory than there is.
  [[nodiscard]] CK_RV ProvokeException() const;

  CK_FUNCTION_LIST* p11;
  AuxFunctionList* vendor;
  CK_SLOT_ID slot = 1;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;

 private:
  CK_RV Run(CK_C_SignInit init, CK_C_Sign step, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key,
            ByteView in, Bytes& out) const;
};

}  // namespace qx::test
