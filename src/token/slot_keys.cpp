// Generating and importing keys, and choosing the key file of an RSA key.
#include <openssl/rand.h>

#include <array>

#include "platform/scope_exit.h"
#include "token/objects/rsa_components.h"
#include "token/objects/rsa_key_object.h"
#include "token/objects/secret_key_object.h"
#include "token/slot.h"
#include "token/slot_event_notice.h"
#include "token/store/token_object_store.h"

namespace qx {
namespace {

struct KeyGenerator {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE key_type;
  uint32_t default_length;
};

constexpr auto kKeyGenerators = std::to_array<KeyGenerator>({
    {CKM_RC2_KEY_GEN, CKK_RC2, 8},
    {CKM_RC4_KEY_GEN, CKK_RC4, 8},
    {CKM_DES_KEY_GEN, CKK_DES, 8},
    {CKM_DES2_KEY_GEN, CKK_DES2, 16},  // A known mechanism, but there is no such key.
    {CKM_DES3_KEY_GEN, CKK_DES3, 24},
    {CKM_VENDOR_SSF33_KEY_GEN, CKK_VENDOR_SSF33, 16},
    {CKM_VENDOR_SCB2_KEY_GEN, CKK_VENDOR_SCB2, 32},
});

// Far more than any cipher reads, and little enough not to exhaust the host's memory.
constexpr uint32_t kMaxSecretKeyLength = 0x10000;

constexpr std::array<uint8_t, 3> kDefaultPublicExponent = {0x01, 0x00, 0x01};

CK_RV BuildSecretKey(ObjectHost& host, CK_MECHANISM_TYPE mechanism, Template entries,
                     std::shared_ptr<Obj_base>& key) {
  const auto* generator = std::ranges::find(kKeyGenerators, mechanism, &KeyGenerator::mechanism);
  if (generator == kKeyGenerators.end()) return CKR_FUNCTION_NOT_SUPPORTED;
  key = SecretKeyObject::Make(host, generator->key_type);
  if (!key) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (key->ContradictsKind(entries)) return CKR_TEMPLATE_INCONSISTENT;
  if (key->SetAttributes(entries) != CKR_OK) return CKR_GENERAL_ERROR;

  const uint32_t length = key->Number(CKA_VALUE_LEN).value_or(generator->default_length);
  // A key of no bytes would be handed out as good and then refused by every cipher.
  if (length == 0 || length > kMaxSecretKeyLength) return CKR_KEY_SIZE_RANGE;
  SecureBytes value(length);
  if (RAND_bytes(value.data(), static_cast<int>(length)) != 1) return CKR_GENERAL_ERROR;
  return key->SetAttributeValue(CKA_VALUE, value);
}

CK_RV PrepareGeneratedKey(RsaKeyObject& key, Template entries) {
  if (key.ContradictsKind(entries)) return CKR_TEMPLATE_INCONSISTENT;
  if (const CK_RV rv = key.SetAttributes(entries); rv != CKR_OK) return rv;
  return key.SetAttributeValue(CKA_LOCAL, BytesOf(CK_BBOOL{CK_TRUE}));
}

CK_RV GenerateKeyPairInHost(RsaPublicKeyObject& public_key, RsaPrivateKeyObject& private_key) {
  const std::optional<uint32_t> bits = public_key.Number(CKA_MODULUS_BITS);
  if (!bits) return CKR_TEMPLATE_INCONSISTENT;
  const ByteView exponent = public_key.Value(CKA_PUBLIC_EXPONENT);
  const std::optional<RsaComponents> pair =
      RsaComponents::Generate(*bits, exponent.empty() ? kDefaultPublicExponent : exponent);
  if (!pair) return CKR_HOST_MEMORY;

  AttributeList public_numbers;
  AttributeList all_numbers;
  pair->AddPublicTo(public_numbers);
  pair->AddAllTo(all_numbers);
  if (const CK_RV rv = private_key.SetAttributes(all_numbers.View()); rv != CKR_OK) return rv;
  // A token key's record holds no numbers, so the key needs a key file as an imported one does.
  return public_key.IsToken() ? public_key.ApplyTemplate(public_numbers.View())
                              : public_key.SetAttributes(public_numbers.View());
}

}  // namespace

CK_RV Slot::GenerateKey(CK_MECHANISM_TYPE mechanism, Template entries, CK_OBJECT_HANDLE& handle,
                        Requester who) {
  std::shared_ptr<Obj_base> key;
  if (const CK_RV rv = BuildSecretKey(*this, mechanism, entries, key); rv != CKR_OK) return rv;
  if (key->IsPrivate() && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (key->IsToken()) {
    if (const CK_RV rv = PrepareTokenChange(key->IsPrivate(), who); rv != CKR_OK) return rv;
  }
  if (const CK_RV rv = AdoptObject(key, who); rv != CKR_OK) return rv;
  handle = key->Handle();
  return CKR_OK;
}

CK_RV Slot::GenerateKeyPair(CK_MECHANISM_TYPE mechanism, Template public_entries,
                            Template private_entries, KeyPairHandles& handles, Requester who) {
  handles = {};
  if (!card_) return CKR_TOKEN_NOT_PRESENT;
  if (mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;

  const auto public_key = std::make_shared<RsaPublicKeyObject>(*this);
  const auto private_key = std::make_shared<RsaPrivateKeyObject>(*this);
  if (const CK_RV rv = PrepareGeneratedKey(*public_key, public_entries); rv != CKR_OK) return rv;
  if (const CK_RV rv = PrepareGeneratedKey(*private_key, private_entries); rv != CKR_OK) return rv;
  if (public_key->IsToken() || private_key->IsToken()) {
    if (const CK_RV rv = PrepareTokenChange(/*is_private=*/true, who); rv != CKR_OK) return rv;
  }

  const CK_RV rv = private_key->IsToken() ? GenerateKeyPairOnCard(*public_key, *private_key)
                                          : GenerateKeyPairInHost(*public_key, *private_key);
  return rv == CKR_OK ? AdoptKeyPair(public_key, private_key, handles, who) : rv;
}

CK_RV Slot::ImportKeyPair(Template public_entries, Template private_entries,
                          KeyPairHandles& handles) {
  handles = {};
  std::shared_ptr<Obj_base> private_key;
  if (const CK_RV rv = BuildObject(private_entries, {}, private_key); rv != CKR_OK) return rv;

  // Importing the private half has filled the key file for both, so the public half only names it.
  const auto public_key = std::make_shared<RsaPublicKeyObject>(*this);
  if (const CK_RV rv = public_key->SetAttributes(public_entries); rv != CKR_OK) return rv;
  const auto bits = static_cast<uint32_t>(8 * public_key->Value(CKA_MODULUS).size());
  AttributeList derived;
  derived.AddNumber(CKA_MODULUS_BITS, bits)
      .Add(CKA_VENDOR_KEY_FILE_INDEX, private_key->Value(CKA_VENDOR_KEY_FILE_INDEX));
  if (const CK_RV rv = public_key->SetAttributes(derived.View()); rv != CKR_OK) return rv;
  return AdoptKeyPair(public_key, private_key, handles, {});
}

CK_RV Slot::ChooseKeyFile(const RsaKeyObject& key, KeyFile& file) {
  if (const std::optional<uint8_t> index = FindKeyIndexByModulus(key)) {
    file = {.index = *index, .fresh = false};
    return CKR_OK;
  }
  file.fresh = true;
  return FindFreeKeyIndex(file.index);
}

CK_RV Slot::GenerateKeyPairOnCard(RsaKeyObject& public_key, RsaKeyObject& private_key) {
  uint8_t index = 0;
  if (const CK_RV rv = FindFreeKeyIndex(index); rv != CKR_OK) return rv;
  const std::optional<uint32_t> bits = public_key.Number(CKA_MODULUS_BITS);
  if (!bits) return CKR_TEMPLATE_INCONSISTENT;
  {
    SlotEventNotice notice(*this, SLOT_EVENT_KEYGEN_BEGIN);
    const CK_RV rv = notice.Finish(card_->GenerateRsaKeyPair(index, *bits));
    if (rv != CKR_OK) return rv;
  }

  RsaPublicNumbers read;
  if (const CK_RV rv = card_->ReadRsaPublicKey(index, read); rv != CKR_OK) return rv;
  AttributeList numbers;
  numbers.Add(CKA_MODULUS, read.modulus).Add(CKA_PUBLIC_EXPONENT, read.exponent);
  for (RsaKeyObject* key : {&public_key, &private_key}) {
    if (const CK_RV rv = key->SetAttributes(numbers.View()); rv != CKR_OK) return rv;
    key->SetKeyFileIndex(index);
    if (const CK_RV rv = key->EnsureContainerName(); rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV Slot::AdoptKeyPair(const std::shared_ptr<Obj_base>& public_key,
                         const std::shared_ptr<Obj_base>& private_key, KeyPairHandles& handles,
                         Requester who) {
  ScopeExit remove([&] {
    std::erase_if(objects_, [&](const auto& entry) {
      return entry.second == public_key || entry.second == private_key;
    });
  });
  if (!AddObject(private_key, who) || !AddObject(public_key, who)) return CKR_GENERAL_ERROR;

  std::vector<NewObject> created;
  for (Obj_base* key : {public_key.get(), private_key.get()}) {
    if (key->IsToken()) created.push_back({key});
  }
  if (!created.empty()) {
    if (const CK_RV rv = store_->CreateObjects(created); rv != CKR_OK) return rv;
  }
  remove.Dismiss();
  handles = {.public_key = public_key->Handle(), .private_key = private_key->Handle()};
  return CKR_OK;
}

// The key file that holds this very key. The exponent counts too: writing the same modulus with
// another exponent would ruin the key that is there.
std::optional<uint8_t> Slot::FindKeyIndexByModulus(const RsaKeyObject& key) const {
  for (const auto& [handle, object] : objects_) {
    const auto* other = dynamic_cast<const RsaKeyObject*>(object.get());
    if (other == nullptr || !other->IsToken()) continue;
    // Without a login a private object may be out of date, and its file another key's by now.
    if (other->IsPrivate() && !IsUserLoggedIn()) continue;
    if (SameBytes(other->Value(CKA_MODULUS), key.Value(CKA_MODULUS)) &&
        SameBytes(WithoutLeadingZeros(other->Value(CKA_PUBLIC_EXPONENT)),
                  WithoutLeadingZeros(key.Value(CKA_PUBLIC_EXPONENT)))) {
      return other->KeyFileIndex();
    }
  }
  return std::nullopt;
}

CK_RV Slot::FindFreeKeyIndex(uint8_t& index) const {
  // Any private record may name a key file, and they cannot be read without a login.
  if (!IsUserLoggedIn() && card_->HasRecords(Area::kPrivate)) return CKR_USER_NOT_LOGGED_IN;
  // A key file that a process of another session has just filled would look free in an older view.
  if (const CK_RV rv = card_->CheckIsNewest(); rv != CKR_OK) return rv;
  return store_->Claims().FindFreeKeyIndex(card_->GetKeyPairCount(), index);
}

}  // namespace qx
