// RSA keys. The card keeps the numbers of a token key and does its private operations; those of a
// session key are in its attributes. Public operations always run on the host.
#pragma once

#include "token/objects/container_object.h"
#include "token/objects/rsa_components.h"

namespace qx {

// The least that PKCS#1 padding adds to a message.
inline constexpr size_t kPkcs1Overhead = RSA_PKCS1_PADDING_SIZE;
// Of that, the three bytes round the filler.
inline constexpr size_t kPkcs1Framing = 3;

// The output of an RSA operation; nothing when it failed.
using RsaResult = std::optional<SecureBytes>;

class RsaKeyObject : public Obj_base {
 public:
  [[nodiscard]] CK_RV ApplyTemplate(Template entries) override;
  [[nodiscard]] CK_RV UpdateFromRecord(Area area, const ObjectRecord& record) override;
  [[nodiscard]] bool AllowsChange(CK_ATTRIBUTE_TYPE type, ByteView value) const override;

  // The key's place in a container; nothing when the attribute that decides it is malformed.
  [[nodiscard]] virtual std::optional<KeyUsageCode> GetKeyUsageCode() const = 0;
  // Puts the key into a key file and notes which.
  [[nodiscard]] virtual CK_RV WriteToToken() = 0;
  [[nodiscard]] CK_RV EnsureContainerName();

  [[nodiscard]] uint8_t KeyFileIndex() const;
  // Overrides whatever a template claimed: the record must name the file that holds the key.
  void SetKeyFileIndex(uint8_t index);

  [[nodiscard]] size_t GetModulusLength() const;
  // Whether the key has the modulus and the public exponent, which every operation with it needs.
  [[nodiscard]] bool HasPublicNumbers() const;

  // --- Public operations. Either half of a pair can do them. ---

  [[nodiscard]] RsaResult EncryptPkcs1(ByteView message) const;
  [[nodiscard]] RsaResult EncryptRaw(ByteView block) const;
  [[nodiscard]] CK_RV VerifyPkcs1(ByteView signature, ByteView data) const;
  [[nodiscard]] RsaResult VerifyRecoverPkcs1(ByteView signature) const;
  // These two take the data as a number: leading zeros do not count.
  [[nodiscard]] CK_RV VerifyRaw(ByteView signature, ByteView data) const;
  [[nodiscard]] RsaResult VerifyRecoverRaw(ByteView signature) const;

 protected:
  using LibcryptoOperation = int (*)(int, const uint8_t*, uint8_t*, RSA*, int);

  RsaKeyObject(std::string_view class_name, ObjectHost& host);

  [[nodiscard]] CardBase* Card() const { return host_.Card(); }
  [[nodiscard]] RsaResult RunOnHost(LibcryptoOperation operation, ByteView in, int padding) const;
  [[nodiscard]] std::optional<KeyUsageCode> UsageByFlag(CK_ATTRIBUTE_TYPE flag, KeyUsageCode if_set,
                                                        KeyUsageCode if_clear) const;
  // Once this has succeeded there is a card, and KeyFileIndex names the file.
  [[nodiscard]] CK_RV TakeKeyFile(KeyFile& file);
  [[nodiscard]] CK_RV WritePublicHalf();

 private:
  [[nodiscard]] bool IsLeftOutOfRecord(CK_ATTRIBUTE_TYPE type) const override;
  [[nodiscard]] ByteView Identity() const override { return Value(CKA_MODULUS); }
  void OnAttributesChanged() override { libcrypto_key_.reset(); }

  ObjectHost& host_;
  // Made at the first use and kept, for libcrypto caches in it what it derives from the modulus.
  mutable RsaPtr libcrypto_key_;
};

class RsaPublicKeyObject final : public RsaKeyObject {
 public:
  explicit RsaPublicKeyObject(ObjectHost& host);

  // Sets CKA_MODULUS_BITS from the modulus where the template gives none.
  [[nodiscard]] CK_RV ApplyTemplate(Template entries) override;
  // Sets CKA_MODULUS_BITS from the modulus, and CKA_TRUSTED.
  [[nodiscard]] CK_RV UpdateFromRecord(Area area, const ObjectRecord& record) override;
  [[nodiscard]] std::optional<KeyUsageCode> GetKeyUsageCode() const override;
  [[nodiscard]] CK_RV WriteToToken() override;

 private:
  void StoreModulusBits();
};

class RsaPrivateKeyObject final : public RsaKeyObject {
 public:
  explicit RsaPrivateKeyObject(ObjectHost& host);

  [[nodiscard]] bool AllowsChange(CK_ATTRIBUTE_TYPE type, ByteView value) const override;
  [[nodiscard]] std::optional<KeyUsageCode> GetKeyUsageCode() const override;
  // Whatever the outcome, the object holds none of the private numbers afterwards.
  [[nodiscard]] CK_RV WriteToToken() override;

  [[nodiscard]] RsaResult SignPkcs1(ByteView data) const;
  // Data shorter than the modulus gets leading zeros.
  [[nodiscard]] RsaResult SignRaw(ByteView data) const;
  [[nodiscard]] RsaResult DecryptPkcs1(ByteView block) const;
  [[nodiscard]] RsaResult DecryptRaw(ByteView block) const;

 private:
  [[nodiscard]] bool IsSecret(CK_ATTRIBUTE_TYPE type) const override;
  [[nodiscard]] RsaResult PrivateOperation(ByteView block) const;
};

}  // namespace qx
