// A slot for objects to live in, with a card that is only memory.
#pragma once

#include <map>

#include "card/hid_card.h"
#include "support/reference_crypto.h"
#include "token/objects/container_object.h"

namespace qx::test {

inline Bytes Copy(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

// Stands in for both vendor ciphers: each block is reversed and the key added to it. Unlike a plain
// XOR it is not its own inverse, and does not commute with chaining.
inline Bytes ToyEncrypt(ByteView key, ByteView in) {
  // The input must be whole blocks of 16 bytes and the key at least 16 bytes long, as no index is
  // checked.
  Bytes out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // i ^ 15 mirrors the position within its block: 0 reads 15, and 17 reads 30. With a 32-byte
    // key, byte 0 becomes in[15] + key[0] + key[31], modulo 256, so both ends of the key count.
    out[i] = static_cast<uint8_t>(in[i ^ 15] + key[i % 16] + key[key.size() - 1 - i % 16]);
  }
  return out;
}

// The overrides work on the maps below and reach no device. They store or produce their data even
// when they return an error, so a test that sets `answer` changes only the result code.
class FakeCard final : public HidCard {
 public:
  explicit FakeCard(CardOwner& owner) : HidCard(owner, "no device", /*first_process=*/true) {}

  CK_RV ReadRsaPublicKey(uint8_t index, RsaPublicNumbers& key) override {
    // Reading a file that was never written adds a default entry to the map and still returns
    // `answer`.
    key = {key_files[index].n, key_files[index].e};
    return answer;
  }
  CK_RV WriteRsaPublicKey(uint8_t index, ByteView n, ByteView e) override {
    key_files[index].n = Copy(n);
    key_files[index].e = Copy(e);
    return answer;
  }
  // The exponent e is dropped here; the entry keeps the one that WriteRsaPublicKey stored.
  CK_RV WriteRsaPrivateKey(uint8_t index, ByteView /*e*/, ByteView d) override {
    key_files[index].d = Copy(d);
    return answer;
  }

  // This cipher's key belongs under id 10 and the other's under 11. A wrong id shows up as
  // CKR_ARGUMENTS_BAD.
  CK_RV LoadSsf33Key(uint8_t id, ByteView key) override { return Load(id, 10, key); }
  CK_RV Ssf33Encrypt(uint8_t id, ByteView in, MutableByteView out) override {
    return Encrypt(id, 10, in, out);
  }
  CK_RV Ssf33Decrypt(uint8_t id, ByteView in, MutableByteView out) override {
    return Decrypt(id, 10, in, out);
  }
  CK_RV LoadScb2Key(uint8_t id, ByteView key) override { return Load(id, 11, key); }
  CK_RV Scb2Encrypt(uint8_t id, ByteView in, MutableByteView out) override {
    return Encrypt(id, 11, in, out);
  }
  CK_RV Scb2Decrypt(uint8_t id, ByteView in, MutableByteView out) override {
    return Decrypt(id, 11, in, out);
  }

  std::map<uint8_t, RsaKey> key_files;
  // What the commands answer, except those that load a secret key.
  CK_RV answer = CKR_OK;

 private:
  CK_RV Load(uint8_t id, uint8_t expected_id, ByteView key) {
    secret_keys_[id] = Copy(key);
    return id == expected_id ? CKR_OK : CKR_ARGUMENTS_BAD;
  }
  CK_RV Encrypt(uint8_t id, uint8_t expected_id, ByteView in, MutableByteView out) {
    // The result is complete before it is copied, so `in` and `out` may be the same buffer. at()
    // throws if no key was loaded under this id.
    std::ranges::copy(ToyEncrypt(secret_keys_.at(id), in), out.begin());
    return id == expected_id ? answer : CKR_ARGUMENTS_BAD;
  }
  CK_RV Decrypt(uint8_t id, uint8_t expected_id, ByteView in, MutableByteView out) {
    // Encrypting zeros leaves just the key bytes that were added at each position.
    const Bytes added = ToyEncrypt(secret_keys_.at(id), Bytes(in.size()));
    // Decrypting in place needs this copy: the first step writes out[15], which the last step of
    // the block still has to read as ciphertext.
    const Bytes ciphertext = Copy(in);
    for (size_t i = 0; i < in.size(); ++i) {
      // Undoes the addition, then the mirroring: ciphertext byte 0 came from plaintext byte 15, so
      // it goes back there.
      out[i ^ 15] = static_cast<uint8_t>(ciphertext[i] - added[i]);
    }
    return id == expected_id ? answer : CKR_ARGUMENTS_BAD;
  }

  std::map<uint8_t, Bytes> secret_keys_;
};

class FakeHost final : public ObjectHost, public CardOwner {
 public:
  [[nodiscard]] CardBase* Card() const override { return card.get(); }
  [[nodiscard]] bool IsUserLoggedIn() const override { return logged_in; }
  [[nodiscard]] const ObjectMap& Objects() const override { return objects; }
  [[nodiscard]] std::shared_ptr<ContainerObject> FindContainerOfObject(
      CK_OBJECT_HANDLE member) const override {
    // There is at most one container, so the search is a single test, and the result is null while
    // none is set.
    return container && container->IndexOfHandle(member) ? container : nullptr;
  }
  // Every key gets the file that the test put in next_key_file, which does not advance by itself.
  CK_RV ChooseKeyFile(const RsaKeyObject& /*key*/, KeyFile& file) override {
    file = next_key_file;
    return CKR_OK;
  }

  [[nodiscard]] CK_SLOT_ID Id() const override { return 1; }
  [[nodiscard]] uint32_t Generation() const override { return 0; }
  void Logout() override { logged_in = false; }
  void PostNotice(uint32_t /*code*/, uint32_t /*param*/) override {}

  // Initialised before the members below, which therefore hold nothing yet while the card's
  // constructor runs with this host as its owner.
  std::unique_ptr<FakeCard> card = std::make_unique<FakeCard>(*this);
  bool logged_in = true;
  ObjectMap objects;
  std::shared_ptr<ContainerObject> container;
  KeyFile next_key_file = {.index = 2, .fresh = true};
};

}  // namespace qx::test
