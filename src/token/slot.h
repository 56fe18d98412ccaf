// One of the four virtual readers as this process sees it: the token in it, the login state and
// the objects.
//
// The slot's mutex is shared by every process and serialises all work on the token. Unless a
// function says otherwise, its caller holds that mutex through a SlotLockGuard.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "card/card_base.h"
#include "platform/critical_section.h"
#include "platform/named_mutex.h"
#include "token/objects/container_object.h"
#include "token/slot_event.h"

namespace qx {

class SecretKeyObject;
class TokenDevice;
class TokenObjectStore;

enum class SlotLoginState : uint8_t { kPublic = 10, kSecurityOfficer = 13, kUser = 15 };

// The session on whose behalf an object is made or destroyed. The default is "no session".
struct Requester {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  bool read_write = true;
};

struct KeyPairHandles {
  CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE private_key = CK_INVALID_HANDLE;
};

class Slot final : public CardOwner, public ObjectHost {
 public:
  Slot(CK_SLOT_ID id, std::string reader_name, bool first_process, SlotClients& clients,
       SlotPeers& peers);
  ~Slot();

  // --- These need no lock ---

  [[nodiscard]] CK_SLOT_ID Id() const override { return id_; }
  [[nodiscard]] const std::string& GetReaderName() const { return reader_name_; }
  // Whether the slot has a token, or expects one that was there at the start, and the table shows
  // one that some process has accepted: a token that has left is no longer listed, even before the
  // slot has followed, and one that nobody has judged yet is not listed at all.
  [[nodiscard]] bool IsTokenPresent() const;
  [[nodiscard]] SlotLoginState LoginState() const { return login_state_; }
  [[nodiscard]] bool IsUserLoggedIn() const override {
    return login_state_ == SlotLoginState::kUser;
  }
  // The CKS_ state of a session of this slot.
  [[nodiscard]] CK_STATE GetSessionState(bool read_write) const;

  // Recursive. Prefer SlotLockGuard. The outermost Lock drops a token that has left meanwhile.
  [[nodiscard]] CK_RV Lock(WaitLimit limit = {});
  void Unlock();

  // --- For the SlotManager, which holds no lock ---

  // At start-up, for a token that some process has accepted: the slot shows it at once, and the
  // next Lock connects it, if Connect has not yet.
  void ExpectAtStartUp();
  // Connects the token that the shared table shows at start-up, which may take seconds, so the
  // slot's follower does it. CKR_TOKEN_NOT_RECOGNIZED means that the token is another customer's;
  // one that merely fails stays connected, and is tried again. CKR_CANT_LOCK when the slot is not
  // had within `limit`.
  CK_RV Connect(WaitLimit limit = {});
  // For a thread that hears of an arrival and may neither wait nor read the card: the next Lock
  // connects the token that the table shows, if the follower has not yet.
  void ExpectToken();
  // Insertions and removals can be late or repeated, so they only make the slot follow the table.
  // Results as for Connect, and CKR_CANT_LOCK when the slot is not theirs within `limit`. No other
  // event waits for it.
  CK_RV OnEvent(uint32_t code, WaitLimit limit);
  // Does what the notices that this process missed asked, as the shared table counts them. Never
  // waits. For the listener, whatever notice woke it, and for calls that take no lock.
  void HeedMissedNotices();
  [[nodiscard]] std::optional<Occupant> ConnectedOccupant() const;
  // Whether the slot has connected this very stay, rather than only expecting it.
  [[nodiscard]] bool HasConnected(const Occupant& occupant) const;
  // Whether the device that was connected has been unplugged, whatever the table says.
  [[nodiscard]] bool IsDeviceLost() const;

  // --- The token ---

  [[nodiscard]] CardBase* Card() const override { return card_.get(); }
  // True without a card, and also when the token was pulled while this thread held the mutex, so
  // that the removal could not be applied yet.
  [[nodiscard]] bool HasTokenGone() const;
  [[nodiscard]] uint32_t Generation() const override { return generation_; }
  [[nodiscard]] CK_SLOT_INFO GetSlotInfo() const;
  // The token check: brings the objects in line with the token. Cheap when nothing has changed.
  [[nodiscard]] CK_RV RefreshObjects();
  // The same, but fails when the records cannot be read, so that the objects may be out of date.
  [[nodiscard]] CK_RV ConfirmObjects();
  [[nodiscard]] CK_RV Login(CK_USER_TYPE user, ByteView pin);
  void Logout() override;
  [[nodiscard]] CK_RV InitToken(ByteView so_pin, const char* label);
  [[nodiscard]] CK_RV FormatToken(const FormatParams* params);
  // Never throws.
  void PostNotice(uint32_t code, uint32_t param) override;

  // --- Objects (slot_objects.cpp) ---

  [[nodiscard]] const ObjectMap& Objects() const override { return objects_; }
  [[nodiscard]] std::shared_ptr<Obj_base> FindObject(CK_OBJECT_HANDLE handle) const;
  [[nodiscard]] CK_RV CreateObject(Template entries, CK_OBJECT_HANDLE& handle, Requester who = {});
  // Creates a token certificate in the given place of the container that its template names,
  // whatever key it certifies. A certificate that it displaces stays on the token.
  [[nodiscard]] CK_RV CreateCertificate(Template entries, KeyUsageCode place);
  [[nodiscard]] CK_RV DestroyObject(CK_OBJECT_HANDLE handle, Requester who = {});
  void DestroySessionObjects(CK_SESSION_HANDLE session);
  // Stores a token object's changed attributes on the card.
  [[nodiscard]] CK_RV UpdateObjectData(Obj_base& object);
  // Makes the next token check rebuild a token object whose changed attributes were not stored.
  void ForgetChanges(const Obj_base& object);

  // --- Keys (slot_keys.cpp) ---

  [[nodiscard]] CK_RV GenerateKey(CK_MECHANISM_TYPE mechanism, Template entries,
                                  CK_OBJECT_HANDLE& handle, Requester who = {});
  [[nodiscard]] CK_RV GenerateKeyPair(CK_MECHANISM_TYPE mechanism, Template public_entries,
                                      Template private_entries, KeyPairHandles& handles,
                                      Requester who = {});
  // Creates both halves or neither, and enters them into their container in one step. Keys that
  // they displace stay on the token.
  [[nodiscard]] CK_RV ImportKeyPair(Template public_entries, Template private_entries,
                                    KeyPairHandles& handles);
  [[nodiscard]] CK_RV ChooseKeyFile(const RsaKeyObject& key, KeyFile& file) override;

  // --- Key containers (slot_containers.cpp) ---

  [[nodiscard]] CK_RV CreateContainer(const std::string& name,
                                      std::shared_ptr<ContainerObject>& container);
  [[nodiscard]] CK_RV DeleteContainer(std::string_view name);
  // An empty name means the default container.
  [[nodiscard]] std::shared_ptr<ContainerObject> FindContainer(std::string_view name) const;
  [[nodiscard]] std::shared_ptr<ContainerObject> FindContainerOfObject(
      CK_OBJECT_HANDLE member) const override;
  [[nodiscard]] std::shared_ptr<ContainerObject> FindDefaultContainer() const;
  [[nodiscard]] ContainerList ListContainers() const;
  // Puts a container without members into the map, for the store to write.
  [[nodiscard]] CK_RV AddEmptyContainer(ByteView name, std::shared_ptr<ContainerObject>& container);

 private:
  // Connection, lock and login.

  enum class Moment : uint8_t { kStartUp, kInsertion };

  struct Connection {
    std::optional<Occupant> occupant;
    std::shared_ptr<const TokenDevice> device;  // Not the card's handle: any thread may ask it.
    bool accepted = false;                      // Its customer code has been read, and is ours.
    std::optional<Moment> expected;             // Shown, but not connected yet: there is no card.
  };

  void Expect(Moment moment);
  [[nodiscard]] CK_RV FollowTable(Moment moment, WaitLimit limit);
  // The same, for the holder of the mutex.
  [[nodiscard]] CK_RV FollowTableLocked(Moment moment, HANDLE give_up);
  [[nodiscard]] bool IsInStepWith(const std::optional<Occupant>& shown) const;
  // Reading the token may take seconds. It stops early once `give_up` is set.
  [[nodiscard]] CK_RV ConnectCard(const Occupant& occupant, Moment moment, HANDLE give_up);
  void RemoveToken();
  void Disconnect();
  [[nodiscard]] Connection GetConnection() const;
  void SetConnection(Connection connection);
  void Defer(NoticeAsks notices);
  [[nodiscard]] bool IsStillShown() const;
  void SetInUse(bool in_use);
  void ApplyPendingNotices();
  // The caller holds the gate.
  void NoteMissedNotices();
  void RecordOwnAsks(NoticeAsks asks);
  [[nodiscard]] CK_RV CheckErasable() const;
  [[nodiscard]] CK_RV FinishErasing(CK_RV result);

  const CK_SLOT_ID id_;
  const std::string reader_name_;
  const bool first_process_;
  SlotClients& clients_;
  SlotPeers& peers_;

  CriticalSection follow_lock_;  // Held through FollowTable, and taken before the mutex.
  NamedMutex mutex_;
  unsigned lock_depth_ = 0;
  bool logged_in_under_lock_ = false;
  std::optional<CK_RV> followed_alone_;  // How the outermost Lock made the slot follow the table.

  // The gate lets a notice be applied without the mutex while no thread of this process uses the
  // slot. It is taken after the mutex, is never held across a wait, and guards these four.
  mutable CriticalSection gate_;
  bool in_use_ = false;
  NoticeAsks pending_;      // What other processes have asked, and waits until the slot is free.
  AskedCounts seen_asked_;  // The shared counts, as this process last acted on them.
  Connection connection_;

  std::atomic<SlotLoginState> login_state_ = SlotLoginState::kPublic;
  uint32_t generation_ = 0;
  std::unique_ptr<CardBase> card_;
  std::unique_ptr<TokenObjectStore> store_;  // Null also for a token of another file layout.

  // Objects.

  [[nodiscard]] CK_RV PrepareTokenChange(bool is_private, Requester who);
  [[nodiscard]] CK_RV BuildObject(Template entries, Requester who,
                                  std::shared_ptr<Obj_base>& object);
  [[nodiscard]] CK_RV AdoptObject(const std::shared_ptr<Obj_base>& object, Requester who,
                                  std::optional<KeyUsageCode> place = std::nullopt);
  [[nodiscard]] CK_RV AdoptKeyPair(const std::shared_ptr<Obj_base>& public_key,
                                   const std::shared_ptr<Obj_base>& private_key,
                                   KeyPairHandles& handles, Requester who);
  [[nodiscard]] bool AddObject(const std::shared_ptr<Obj_base>& object, Requester who);
  [[nodiscard]] bool AssignTokenObjectHandle(Obj_base& object) const;
  [[nodiscard]] CK_RV GenerateKeyPairOnCard(RsaKeyObject& public_key, RsaKeyObject& private_key);
  [[nodiscard]] std::optional<uint8_t> FindKeyIndexByModulus(const RsaKeyObject& key) const;
  [[nodiscard]] CK_RV FindFreeKeyIndex(uint8_t& index) const;

  static constexpr CK_OBJECT_HANDLE FIRST_SESSION_OBJECT_HANDLE = 0x60000001;

  ObjectMap objects_;
  CK_OBJECT_HANDLE next_session_object_ = FIRST_SESSION_OBJECT_HANDLE;
};

// Holds a slot's mutex for a scope, if it could be taken.
class [[nodiscard]] SlotLockGuard {
 public:
  explicit SlotLockGuard(Slot& slot, WaitLimit limit = {})
      : slot_(slot), held_(slot.Lock(limit) == CKR_OK) {}
  SlotLockGuard(const SlotLockGuard&) = delete;
  SlotLockGuard& operator=(const SlotLockGuard&) = delete;
  ~SlotLockGuard() {
    if (held_) slot_.Unlock();
  }

  explicit operator bool() const { return held_; }

 private:
  Slot& slot_;
  bool held_;
};

}  // namespace qx
