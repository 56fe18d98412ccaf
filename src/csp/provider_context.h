// The provider's state behind one HCRYPTPROV: a session on one slot, with a key container, hashes
// and session keys. The public functions are the work of the CP entry points, and check the
// pointers that they are given.
//
// The mutex of the context's slot guards all of it. Callers take it with WithSlotLocked, except for
// the three functions that also visit other slots: no thread ever holds two slots' mutexes.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "csp/container_name.h"
#include "csp/csp_hash.h"
#include "csp/key_types.h"
#include "csp/reply_buffer.h"
#include "csp/rsa_session.h"
#include "csp/user_key.h"
#include "pkcs11/session.h"

namespace qx {

struct KeyBlob;

// What a failed acquisition leaves in the caller's variable.
inline constexpr HCRYPTPROV kFailedProviderHandle = 0xFFFFFFFF;

enum class TokenCheck : bool { kSkip, kRun };

struct ProviderContextFlags {
  bool silent = false;
  bool has_container = false;  // False only for a verify context that was given no name.
};

class ProviderContext final : public Session {
 public:
  ProviderContext(const SlotManager& slots, HCRYPTPROV handle);

  [[nodiscard]] HCRYPTPROV ProviderHandle() const { return handle_; }

  template <typename Work>
  [[nodiscard]] CspStatus WithSlotLocked(TokenCheck check, Work work);

  // --- These take the locks that they need. The caller holds none. ---

  [[nodiscard]] CspStatus Acquire(std::string_view full_name, DWORD flags);
  [[nodiscard]] CspStatus EnumerateContainers(ReplyBuffer reply, DWORD flags);
  [[nodiscard]] CspStatus ImportKey(const BYTE* data, DWORD length, HCRYPTKEY* key);

  // --- The provider ---

  [[nodiscard]] CspStatus GetProvParam(DWORD param, ReplyBuffer reply, DWORD flags);
  [[nodiscard]] CspStatus SetProvParam(DWORD param, const BYTE* data);
  // Lets go of the container and of a running cipher. The container's name stays.
  void DetachFromToken();
  void ReleaseSessionKeys();

  // --- Hashes and signatures ---

  [[nodiscard]] CspStatus CreateHash(ALG_ID algorithm, HCRYPTKEY key, HCRYPTHASH* handle);
  [[nodiscard]] CspStatus HashData(HCRYPTHASH handle, const BYTE* data, DWORD length);
  [[nodiscard]] CspStatus GetHashParam(HCRYPTHASH handle, DWORD param, ReplyBuffer reply);
  [[nodiscard]] CspStatus SetHashParam(HCRYPTHASH handle, DWORD param, const BYTE* data);
  [[nodiscard]] CspStatus DestroyHash(HCRYPTHASH handle);
  [[nodiscard]] CspStatus SignHash(HCRYPTHASH handle, DWORD key_spec, DWORD flags,
                                   ReplyBuffer reply);
  [[nodiscard]] CspStatus VerifySignature(HCRYPTHASH handle, const BYTE* signature, DWORD length,
                                          HCRYPTKEY public_key);

  // --- Keys ---

  [[nodiscard]] CspStatus GenKey(ALG_ID algorithm, DWORD flags, HCRYPTKEY* key);
  [[nodiscard]] CspStatus DeriveKey(ALG_ID algorithm, HCRYPTHASH base, DWORD flags, HCRYPTKEY* key);
  [[nodiscard]] CspStatus DestroyKey(HCRYPTKEY key);
  [[nodiscard]] CspStatus GetUserKey(DWORD key_spec, HCRYPTKEY* key) const;
  [[nodiscard]] CspStatus ExportKey(HCRYPTKEY key, HCRYPTKEY wrapping_key, DWORD blob_type,
                                    DWORD flags, ReplyBuffer reply);
  [[nodiscard]] CspStatus GetKeyParam(HCRYPTKEY key, DWORD param, ReplyBuffer reply);
  [[nodiscard]] CspStatus SetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data);

  // --- Ciphers. The output replaces the input. ---

  [[nodiscard]] CspStatus Encrypt(HCRYPTKEY key, bool final, BYTE* data, DWORD* length,
                                  DWORD capacity);
  [[nodiscard]] CspStatus Decrypt(HCRYPTKEY key, bool final, BYTE* data, DWORD* length);

 private:
  using ObjectPtr = std::shared_ptr<Obj_base>;
  using KeyPair = std::array<ObjectPtr, 2>;

  enum class Direction : bool { kEncrypt, kDecrypt };

  // What all of the context's keys of one type share.
  struct KeyTypeState {
    std::array<uint8_t, 16> iv{};
    SecureBytes salt;
    uint32_t rc2_effective_bits = 0;
  };

  // A message that is being encrypted or decrypted piece by piece.
  struct Stream {
    Direction direction;
    HCRYPTKEY key;
    DWORD pending = 0;  // Bytes that wait in the session for their block to fill.
  };

  // provider_context.cpp
  [[nodiscard]] Slot& OwnSlot() const { return *GetSlot(); }
  [[nodiscard]] RsaSession Rsa(const Obj_base& key) const { return {Slots(), SlotId(), key}; }
  [[nodiscard]] std::shared_ptr<ContainerObject> Container() const { return container_.lock(); }
  // The current container; without one, that of the context's name, which then becomes current.
  std::shared_ptr<ContainerObject> LoadContainer();
  [[nodiscard]] CspStatus LoadContainerAndLogIn();
  // May show the PIN dialog, after which objects that were looked up before may be out of date.
  [[nodiscard]] CspStatus EnsureUserLogin();
  [[nodiscard]] CspStatus RunPinDialog();
  // The object behind a caller's key handle, which may name any object of the slot.
  [[nodiscard]] ObjectPtr FindKey(HCRYPTKEY key) const;

  // provider_acquire.cpp
  [[nodiscard]] CspStatus SelectContextSlot(const ContainerPath& path, bool creating,
                                            Slot*& slot) const;
  [[nodiscard]] CspStatus ChooseAmong(std::span<Slot* const> candidates, Slot*& slot) const;
  [[nodiscard]] CspStatus AcquireWithoutContainer();
  [[nodiscard]] CspStatus OpenKeySet(const std::string& name);
  [[nodiscard]] CspStatus CreateKeySet(const std::string& name);
  [[nodiscard]] CspStatus DeleteKeySet(const std::string& name);
  [[nodiscard]] CspStatus ReselectSlot(CK_SLOT_ID& chosen);
  void MoveToSlot(CK_SLOT_ID slot_id);

  // provider_params.cpp
  [[nodiscard]] CspStatus SendNextContainerName(ReplyBuffer reply);
  [[nodiscard]] CspStatus LogIn(std::string_view pin);

  // provider_hashes.cpp
  [[nodiscard]] CspHash* FindHash(HCRYPTHASH handle) const;

  // provider_session_keys.cpp
  // Null for a missing object, and for one that is no symmetric key.
  [[nodiscard]] static const KeyType* KeyTypeOfSessionKey(const ObjectPtr& key);
  // Makes a session object, by generation when a mechanism is given, that the context then owns.
  [[nodiscard]] CspStatus AddSessionKey(const AttributeList& entries, HCRYPTKEY& key,
                                        std::optional<CK_MECHANISM_TYPE> generate = std::nullopt);
  [[nodiscard]] CspStatus CreateSessionKey(const KeyType& type, ByteView value,
                                           AttributeList entries, HCRYPTKEY& key);
  [[nodiscard]] CspStatus GenerateSessionKey(const KeyType& type, DWORD flags, HCRYPTKEY& key);
  // Also resets what the keys of its type share. False when the key had gone already.
  bool DestroySessionKey(HCRYPTKEY key);
  [[nodiscard]] ByteView UnsaltedValue(const Obj_base& key, const KeyType& type);
  [[nodiscard]] CspStatus SetSalt(HCRYPTKEY key, DWORD param, const BYTE* data);

  // provider_user_keys.cpp
  // The current container's member, if it is loaded and of the class that belongs in that place.
  [[nodiscard]] ObjectPtr Member(KeyUsageCode place) const;
  // The public half of a user key, or else the object that the handle names.
  [[nodiscard]] ObjectPtr FindPublicKey(HCRYPTKEY key) const;
  [[nodiscard]] CspStatus UserKeyModulusLength(const UserKey& key, size_t& length) const;
  void AddMembership(const UserKey& key, AttributeList& entries) const;
  // Logs in, and finds the members that a new pair will displace.
  [[nodiscard]] CspStatus PrepareNewPair(const UserKey& key, KeyPair& old_pair);
  [[nodiscard]] CspStatus GenerateUserKeyPair(const UserKey& key, DWORD flags);
  [[nodiscard]] CspStatus StoreCertificate(const UserKey& key, const BYTE* der);
  [[nodiscard]] CspStatus ReadCertificate(const UserKey& key, ReplyBuffer reply);
  // For former members that have been replaced. False when the token refused any of them.
  bool DestroyDisplaced(std::span<const ObjectPtr> members);

  // provider_key_params.cpp
  [[nodiscard]] CspStatus GetUserKeyParam(const UserKey& key, DWORD param, ReplyBuffer reply);
  [[nodiscard]] CspStatus SendModulusBits(const UserKey& key, ReplyBuffer reply) const;
  [[nodiscard]] MutableByteView IvOf(const KeyType& type);
  [[nodiscard]] CspStatus SetIv(const KeyType& type, const BYTE* data);

  // provider_cipher.cpp
  [[nodiscard]] CspStatus FindCipher(HCRYPTKEY key, Direction direction, const KeyType*& type);
  // The running stream, if it is that of this key in this direction.
  [[nodiscard]] const Stream* RunningStream(Direction direction, HCRYPTKEY key) const;
  // Goes on with that stream if it is the running one, and otherwise starts it in its place.
  [[nodiscard]] CspStatus UseStream(Direction direction, HCRYPTKEY key, const KeyType& type);
  void EndStream();
  [[nodiscard]] CspStatus UpdateStream(BYTE* data, DWORD length, DWORD out_length);
  [[nodiscard]] CspStatus EncryptBlock(HCRYPTKEY key, const KeyType& type, bool final, BYTE* data,
                                       DWORD& length, DWORD capacity);
  [[nodiscard]] CspStatus DecryptLastBlocks(const KeyType& type, BYTE* data, DWORD& length);
  [[nodiscard]] CspStatus ExchangeKeyCrypt(Direction direction, BYTE* data, DWORD& length,
                                           DWORD capacity) const;

  // provider_blobs.cpp
  [[nodiscard]] CspStatus ImportSessionKey(const KeyBlob& blob, HCRYPTKEY& key);
  [[nodiscard]] CspStatus ImportPublicKey(const KeyBlob& blob, HCRYPTKEY& key);
  [[nodiscard]] CspStatus ImportUserKeyPair(const KeyBlob& blob, HCRYPTKEY& key);
  [[nodiscard]] CspStatus ExportPublicKeyBlob(HCRYPTKEY key, SecureBytes& blob) const;
  [[nodiscard]] CspStatus ExportSimpleBlob(HCRYPTKEY key, HCRYPTKEY wrapping_key,
                                           SecureBytes& blob);

  const HCRYPTPROV handle_;
  ProviderContextFlags flags_;  // Fixed before the context has a slot.
  std::string container_name_;
  std::weak_ptr<ContainerObject> container_;

  std::set<std::string> names_to_enumerate_;
  size_t next_algorithm_ = 0;
  size_t next_algorithm_ex_ = 0;

  std::map<HCRYPTHASH, std::unique_ptr<CspHash>> hashes_;
  // A key that went with its token or stayed behind in another slot keeps its entry, so that its
  // handle never comes to mean another key.
  std::map<HCRYPTKEY, std::weak_ptr<Obj_base>> session_keys_;
  std::map<CK_KEY_TYPE, KeyTypeState> type_states_;
  std::optional<Stream> stream_;
};

template <typename Work>
CspStatus ProviderContext::WithSlotLocked(TokenCheck check, Work work) {
  for (;;) {
    Slot* const slot = GetSlot();
    if (slot == nullptr) return NTE_BAD_UID;
    const SlotLockGuard lock(*slot);
    if (!lock) return NTE_BAD_UID;
    if (slot->Id() != SlotId()) continue;  // An import moved the context while this call waited.
    if (check == TokenCheck::kRun && slot->IsTokenPresent() && slot->RefreshObjects() != CKR_OK) {
      return NTE_FAIL;
    }
    return work();
  }
}

}  // namespace qx
