#include "support/pkcs11_client.h"

#include <gtest/gtest.h>

#include <array>

#include "support/reference_crypto.h"

namespace qx::test {

std::vector<CK_SLOT_ID> Pkcs11Client::SlotsWithToken() const {
  std::vector<CK_SLOT_ID> slots(4);
  CK_ULONG count = slots.size();
  EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
  slots.resize(count);
  return slots;
}

CK_TOKEN_INFO Pkcs11Client::TokenInfo() const {
  CK_TOKEN_INFO info{};
  EXPECT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
  return info;
}

PinRetryInfo Pkcs11Client::Retries() const {
  PinRetryInfo info{};
  EXPECT_EQ(vendor->AuxGetPinRetryInfo(slot, &info), CKR_OK);
  return info;
}

std::optional<Event> Pkcs11Client::PollEvent() const {
  Event event;
  const CK_RV rv =
      vendor->AuxWaitForSlotEvent(CKF_DONT_BLOCK, &event.slot, &event.code, &event.param, nullptr);
  if (rv == CKR_OK) return event;
  EXPECT_EQ(rv, CKR_NO_EVENT);
  return std::nullopt;
}

CK_SESSION_HANDLE Pkcs11Client::OpenSession(CK_FLAGS flags) {
  EXPECT_EQ(p11->C_OpenSession(slot, flags, nullptr, nullptr, &session), CKR_OK);
  return session;
}

CK_STATE Pkcs11Client::State() const {
  CK_SESSION_INFO info{};
  EXPECT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
  return info.state;
}

CK_RV Pkcs11Client::TryLogin(CK_USER_TYPE user, std::string_view pin) const {
  return p11->C_Login(session, user, In(pin), pin.size());
}

void Pkcs11Client::Login() const { EXPECT_EQ(TryLogin(CKU_USER, sim::kUserPin), CKR_OK); }

void Pkcs11Client::LoginSo() const { EXPECT_EQ(TryLogin(CKU_SO, sim::kSoPin), CKR_OK); }

void Pkcs11Client::Logout() const { EXPECT_EQ(p11->C_Logout(session), CKR_OK); }

CK_RV Pkcs11Client::SetPin(std::string_view old_pin, std::string_view new_pin) const {
  return p11->C_SetPIN(session, In(old_pin), old_pin.size(), In(new_pin), new_pin.size());
}

CK_RV Pkcs11Client::TryCreate(const Attrs& attrs, CK_OBJECT_HANDLE* object) const {
  CK_OBJECT_HANDLE unwanted = CK_INVALID_HANDLE;
  return p11->C_CreateObject(session, RawTemplate(attrs).data(), attrs.size(),
                             object != nullptr ? object : &unwanted);
}

CK_OBJECT_HANDLE Pkcs11Client::Create(const Attrs& attrs) const {
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  EXPECT_EQ(TryCreate(attrs, &object), CKR_OK);
  return object;
}

CK_RV Pkcs11Client::Destroy(CK_OBJECT_HANDLE object) const {
  return p11->C_DestroyObject(session, object);
}

Handles Pkcs11Client::Find(const Attrs& attrs) const {
  EXPECT_EQ(p11->C_FindObjectsInit(session, RawTemplate(attrs).data(), attrs.size()), CKR_OK);
  Handles found;
  std::array<CK_OBJECT_HANDLE, 64> batch{};
  CK_ULONG count = batch.size();
  while (count == batch.size()) {
    count = 0;
    EXPECT_EQ(p11->C_FindObjects(session, batch.data(), batch.size(), &count), CKR_OK);
    found.insert(found.end(), batch.begin(), batch.begin() + count);
  }
  EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
  return found;
}

CK_OBJECT_HANDLE Pkcs11Client::FindOne(const Attrs& attrs) const {
  const Handles found = Find(attrs);
  EXPECT_EQ(found.size(), 1U);
  return found.empty() ? CK_INVALID_HANDLE : found.front();
}

CK_RV Pkcs11Client::TryGet(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes* value) const {
  CK_ATTRIBUTE entry = {type, nullptr, 0};
  if (const CK_RV rv = p11->C_GetAttributeValue(session, object, &entry, 1); rv != CKR_OK)
    return rv;
  if (entry.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (value == nullptr) return CKR_OK;
  value->resize(entry.ulValueLen);
  entry.pValue = value->data();
  return p11->C_GetAttributeValue(session, object, &entry, 1);
}

Bytes Pkcs11Client::Get(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  Bytes value;
  EXPECT_EQ(TryGet(object, type, &value), CKR_OK) << "attribute " << type;
  return value;
}

CK_RV Pkcs11Client::Set(CK_OBJECT_HANDLE object, const Attrs& attrs) const {
  return p11->C_SetAttributeValue(session, object, RawTemplate(attrs).data(), attrs.size());
}

KeyPair Pkcs11Client::ImportKeyPair(const RsaKey& key, const Attrs& both) const {
  return {Create(PublicKeyTemplate(key) + both), Create(PrivateKeyTemplate(key) + both)};
}

CK_RV Pkcs11Client::TryGenerateKeyPair(const Attrs& for_public, const Attrs& for_private,
                                       KeyPair* pair) const {
  const Attrs public_attrs =
      Attrs{{CKA_TOKEN, true}, {CKA_MODULUS_BITS, 1024}, {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}}} +
      for_public;
  const Attrs private_attrs = Attrs{{CKA_TOKEN, true}} + for_private;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN};
  KeyPair unwanted;
  if (pair == nullptr) pair = &unwanted;
  return p11->C_GenerateKeyPair(session, &mechanism, RawTemplate(public_attrs).data(),
                                public_attrs.size(), RawTemplate(private_attrs).data(),
                                private_attrs.size(), &pair->public_key, &pair->private_key);
}

KeyPair Pkcs11Client::GenerateKeyPair(const Attrs& both) const {
  KeyPair pair;
  EXPECT_EQ(TryGenerateKeyPair(both, both, &pair), CKR_OK);
  return pair;
}

RsaKey Pkcs11Client::PublicNumbers(CK_OBJECT_HANDLE key) const {
  return {.n = Get(key, CKA_MODULUS), .e = Get(key, CKA_PUBLIC_EXPONENT)};
}

CK_RV Pkcs11Client::TrySign(CK_OBJECT_HANDLE key, ByteView data, Bytes* signature,
                            CK_MECHANISM mechanism) const {
  Bytes unwanted;
  return Run(p11->C_SignInit, p11->C_Sign, mechanism, key, data,
             signature != nullptr ? *signature : unwanted);
}

Bytes Pkcs11Client::Sign(CK_OBJECT_HANDLE key, ByteView data, CK_MECHANISM mechanism) const {
  Bytes out;
  EXPECT_EQ(TrySign(key, data, &out, mechanism), CKR_OK);
  return out;
}

Bytes Pkcs11Client::Encrypt(CK_OBJECT_HANDLE key, ByteView data, CK_MECHANISM mechanism) const {
  Bytes out;
  EXPECT_EQ(Run(p11->C_EncryptInit, p11->C_Encrypt, mechanism, key, data, out), CKR_OK);
  return out;
}

Bytes Pkcs11Client::Decrypt(CK_OBJECT_HANDLE key, ByteView data, CK_MECHANISM mechanism) const {
  Bytes out;
  EXPECT_EQ(Run(p11->C_DecryptInit, p11->C_Decrypt, mechanism, key, data, out), CKR_OK);
  return out;
}

bool Pkcs11Client::SignsAs(CK_OBJECT_HANDLE private_key, const RsaKey& key) const {
  const ByteView data = AsBytes("Is this the key?");
  Bytes signature;
  return TrySign(private_key, data, &signature) == CKR_OK &&
         ReferenceVerify(key, Hash::kSha1, data, signature);
}

CK_RV Pkcs11Client::ProvokeException() const {
  CK_ATTRIBUTE entry = {CKA_LABEL, In("never read"), INT32_MAX};
  return p11->C_FindObjectsInit(session, &entry, 1);
}

CK_RV Pkcs11Client::Run(CK_C_SignInit init, CK_C_Sign step, CK_MECHANISM mechanism,
                        CK_OBJECT_HANDLE key, ByteView in, Bytes& out) const {
  CK_ULONG length = 0;
  CK_RV rv = init(session, &mechanism, key);
  if (rv == CKR_OK) rv = step(session, In(in), in.size(), nullptr, &length);
  out.resize(length + 1);  // Never a null pointer, which would be another query.
  if (rv == CKR_OK) rv = step(session, In(in), in.size(), out.data(), &length);
  out.resize(rv == CKR_OK ? length : 0);
  return rv;
}

}  // namespace qx::test
