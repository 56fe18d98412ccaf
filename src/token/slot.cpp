#include "token/slot.h"

#include <algorithm>
#include <array>
#include <utility>

#include "card/hid_card.h"
#include "platform/scope_exit.h"
#include "token/monitor/token_device.h"
#include "token/store/token_object_store.h"

namespace qx {
namespace {

// A card with this DF was laid out by other software.
constexpr uint16_t kForeignLayoutDf = 0x5015;

enum class TokenLayout : uint8_t { kOwn, kForeign };

TokenLayout ProbeTokenLayout(CardBase& card) {
  return card.SelectFile(kForeignLayoutDf) == CKR_OK ? TokenLayout::kForeign : TokenLayout::kOwn;
}

// What a notice asks of the other processes. Those that hear it do it, and its sender counts it in
// the shared table first, for those that miss it.
struct NoticeRule {
  uint32_t code;
  NoticeAsks asks;
};

constexpr NoticeAsks kLogout = {.logout = true};
constexpr std::array kNoticeRules = {
    NoticeRule{SLOT_EVENT_FORMAT_BEGIN, {.close_caches = true, .logout = true}},
    // A token that changes hands keeps no login of its old owner, even when the change fails or is
    // cut short, so the beginning counts. The end counts too, in case the beginning was lost.
    NoticeRule{SLOT_EVENT_INIT_TOKEN_BEGIN, kLogout},
    NoticeRule{SLOT_EVENT_INIT_TOKEN_SUCCEEDED, kLogout},
    NoticeRule{SLOT_EVENT_INIT_TOKEN_FAILED, kLogout},
    NoticeRule{SLOT_EVENT_PIN_CHANGED, kLogout},
    NoticeRule{SLOT_EVENT_PIN_LOCKED, kLogout},
};

}  // namespace

NoticeAsks AsksOf(uint32_t code) {
  const auto* rule = std::ranges::find(kNoticeRules, code, &NoticeRule::code);
  return rule == kNoticeRules.end() ? NoticeAsks{} : rule->asks;
}

Slot::Slot(CK_SLOT_ID id, std::string reader_name, bool first_process, SlotClients& clients,
           SlotPeers& peers)
    : id_(id),
      reader_name_(std::move(reader_name)),
      first_process_(first_process),
      clients_(clients),
      peers_(peers),
      seen_asked_(peers.AskedOf(id).value_or(AskedCounts{})) {
  // Without its mutex the slot stays empty, and every Lock fails.
  (void)mutex_.OpenOrCreate(std::string(kEdition.guid) + "_slot_" + std::to_string(id) + "_mtx");
}

Slot::~Slot() = default;

// --- The lock ---

CK_RV Slot::Lock(WaitLimit limit) {
  if (mutex_.Lock(limit) != PlatformResult::kOk) return CKR_CANT_LOCK;
  // Counted after the wait, which tells a hold of our own from one that a dead thread left.
  const bool nested = mutex_.HoldsOfThisThread() > 1;
  lock_depth_ = nested ? lock_depth_ + 1 : 1;
  if (nested) return CKR_OK;

  ScopeExit unlock_on_throw([this] { Unlock(); });
  logged_in_under_lock_ = false;
  SetInUse(true);
  // The notice of a removal may still be on its way, but the caller must not get the device handle
  // and the caches of a token that has left.
  followed_alone_.reset();
  if (card_ && !IsStillShown()) {
    RemoveToken();
    Expect(Moment::kInsertion);  // Another may have taken its place.
    followed_alone_ = CKR_OK;
  }
  // And the token that the slot expects is the caller's to use, even if the follower has not
  // connected it yet.
  if (const std::optional<Moment> expected = GetConnection().expected) {
    followed_alone_ = FollowTableLocked(*expected, limit.give_up);
  }
  if (followed_alone_) peers_.FollowedAlone(id_);
  unlock_on_throw.Dismiss();
  return CKR_OK;
}

void Slot::Unlock() {
  if (!mutex_.IsHeldByThisThread()) return;
  if (--lock_depth_ == 0) SetInUse(false);
  mutex_.Unlock();
}

void Slot::SetInUse(bool in_use) {
  const CriticalSectionGuard guard(gate_);
  in_use_ = in_use;
  // Before the caller works on the token, whatever our listener missed is made up for; and when it
  // lets go, what the monitor counted meanwhile for a notice that another program announced.
  NoteMissedNotices();
  // Our own kind send their notices under the mutex, so one that came while we held it is older
  // than our login. A change that another program announced, which the monitor counts without the
  // mutex, is taken to be older too: our login was checked by the card itself.
  if (logged_in_under_lock_) pending_.logout = false;
  ApplyPendingNotices();
}

// The sender may hold the mutex until we have acted, as a process that formats does. Or it may have
// let go long ago, and one of our own threads is at work.
void Slot::Defer(NoticeAsks notices) {
  const CriticalSectionGuard guard(gate_);
  pending_ |= notices;
  if (!in_use_) ApplyPendingNotices();
}

void Slot::ApplyPendingNotices() {
  const NoticeAsks notices = std::exchange(pending_, {});
  if (!card_) return;
  if (notices.close_caches) card_->CloseCaches();
  if (notices.logout) Logout();
}

// A thread of ours that holds the slot compared when it took it, and compares again when it lets
// go: only the holder of the slot's mutex raises the counts, and the monitor for an announcement.
void Slot::HeedMissedNotices() {
  const CriticalSectionGuard guard(gate_);
  if (in_use_) return;
  NoteMissedNotices();
  ApplyPendingNotices();
}

void Slot::NoteMissedNotices() {
  const std::optional<AskedCounts> asked = peers_.AskedOf(id_);
  if (!asked || *asked == seen_asked_) return;
  pending_ |= asked->MissedSince(std::exchange(seen_asked_, *asked));
}

// What this process asks of the others is not asked of itself.
void Slot::RecordOwnAsks(NoticeAsks asks) {
  const CriticalSectionGuard guard(gate_);
  seen_asked_.logouts += asks.logout ? 1 : 0;
  seen_asked_.formats += asks.close_caches ? 1 : 0;
}

// --- The connection ---

void Slot::ExpectAtStartUp() { Expect(Moment::kStartUp); }

CK_RV Slot::Connect(WaitLimit limit) { return FollowTable(Moment::kStartUp, limit); }

void Slot::ExpectToken() { Expect(Moment::kInsertion); }

// Without the mutex, so only a slot without a connection is changed: the card and the connection
// belong together, and whoever holds the mutex replaces both.
void Slot::Expect(Moment moment) {
  std::optional<Occupant> shown = peers_.OccupantOf(id_);
  if (!shown) return;
  auto device = std::make_shared<TokenDevice>(shown->device_path);
  const CriticalSectionGuard guard(gate_);
  if (connection_.occupant) return;
  connection_ = {.occupant = std::move(shown), .device = std::move(device), .expected = moment};
}

CK_RV Slot::OnEvent(uint32_t code, WaitLimit limit) {
  switch (code) {
    case SLOT_EVENT_TOKEN_INSERTED:
    case SLOT_EVENT_TOKEN_REMOVED:
      return FollowTable(Moment::kInsertion, limit);
    default:
      // The sender counted what the notice asks before it sent it. So the counts alone tell whether
      // it is still to be done: a notice that comes after this process has done it, and logged in
      // again, must not log out the newer login. The notice itself counts only where they are out
      // of reach.
      if (const NoticeAsks asks = AsksOf(code); asks.logout) {
        if (peers_.AskedOf(id_)) {
          HeedMissedNotices();
        } else {
          Defer(asks);
        }
      }
      return CKR_OK;
  }
}

// A process that formats holds the mutex until our listener has let go of the token's caches. So
// this waits for the mutex only while the slot does not have them, and nobody else can connect it.
// A limited wait is for a thread that must not wait at all: it does not wait for the lock either.
CK_RV Slot::FollowTable(Moment moment, WaitLimit limit) {
  if (limit.timeout_ms == INFINITE) {
    follow_lock_.Enter();
  } else if (!follow_lock_.TryEnter()) {
    return CKR_CANT_LOCK;
  }
  const ScopeExit leave([this] { follow_lock_.Leave(); });
  if (IsInStepWith(peers_.OccupantOf(id_))) return CKR_OK;
  const SlotLockGuard lock(*this, limit);
  if (!lock) return CKR_CANT_LOCK;
  // Taking the lock may have done it, and a token that is refused or does not answer is not worth
  // a second try at once.
  if (lock_depth_ == 1 && followed_alone_) return *followed_alone_;
  return FollowTableLocked(moment, limit.give_up);
}

CK_RV Slot::FollowTableLocked(Moment moment, HANDLE give_up) {
  const std::optional<Occupant> shown = peers_.OccupantOf(id_);
  if (IsInStepWith(shown)) return CKR_OK;
  if (card_) {
    RemoveToken();
  } else if (GetConnection().occupant != shown) {
    SetConnection({});  // An expected token has left again.
  }
  return shown ? ConnectCard(*shown, moment, give_up) : CKR_OK;
}

// A token that did not answer is worth another try.
bool Slot::IsInStepWith(const std::optional<Occupant>& shown) const {
  const Connection connection = GetConnection();
  return connection.occupant == shown && (!shown || connection.accepted);
}

CK_RV Slot::ConnectCard(const Occupant& occupant, Moment moment, HANDLE give_up) {
  const bool start_up = moment == Moment::kStartUp;
  Connection connection = {occupant, std::make_shared<TokenDevice>(occupant.device_path)};
  generation_ = occupant.generation;
  auto hid_card =
      std::make_unique<HidCard>(*this, occupant.device_path, start_up && first_process_);
  HidCard& reader = *hid_card;
  reader.GiveUpOn(give_up);
  card_ = std::move(hid_card);
  // What the card is used for after connecting must not fail because this thread is stopping.
  const ScopeExit patient([this, &reader] {
    if (card_.get() == &reader) reader.GiveUpOn(nullptr);
  });

  // The device's own handle opens only a HID device, whatever the shared table says.
  CustomerCode code{};
  if (connection.device->IsOpen() && card_->Open() == CKR_OK &&
      card_->ReadCustomerCode(code) == CKR_OK) {
    if (code != kEdition.customer_code) {
      Disconnect();
      return CKR_TOKEN_NOT_RECOGNIZED;
    }
    connection.accepted = true;
    // Marked at once, so that the other processes list it without waiting for the rest of a slow
    // read. The notice goes out from the follower, never under the mutex.
    peers_.Accept(id_, occupant);
    if (ProbeTokenLayout(*card_) == TokenLayout::kOwn || !start_up) {
      store_ = std::make_unique<TokenObjectStore>(*card_, *this, objects_);
      // A blank or damaged token stays, so that it can be formatted. Each token check tries again.
      (void)store_->Load();
    }
  }
  SetConnection(std::move(connection));
  return CKR_OK;
}

void Slot::RemoveToken() {
  card_->DetachCaches();
  clients_.OnTokenRemoved(id_);
  Disconnect();
}

void Slot::Disconnect() {
  login_state_ = SlotLoginState::kPublic;
  objects_.clear();
  store_.reset();
  card_.reset();
  SetConnection({});
}

Slot::Connection Slot::GetConnection() const {
  const CriticalSectionGuard guard(gate_);
  return connection_;
}

void Slot::SetConnection(Connection connection) {
  const CriticalSectionGuard guard(gate_);
  connection_ = std::move(connection);
}

std::optional<Occupant> Slot::ConnectedOccupant() const { return GetConnection().occupant; }

bool Slot::HasConnected(const Occupant& occupant) const {
  const Connection connection = GetConnection();
  return connection.occupant == occupant && !connection.expected;
}

bool Slot::IsDeviceLost() const {
  const Connection connection = GetConnection();
  return connection.occupant && (connection.device->Identify() == TokenDeviceKind::kNone ||
                                 !TokenDevice(connection.occupant->device_path).IsOpen());
}

// A slot that lags behind an exchange of tokens still has one to show. A token that has arrived
// shows once it is connected, when its arrival is reported, but one that was there at the start
// shows at once.
bool Slot::IsTokenPresent() const {
  const Connection connection = GetConnection();
  if (!connection.occupant || connection.expected == Moment::kInsertion) return false;
  return peers_.ShowsAcceptedToken(id_);
}

bool Slot::IsStillShown() const {
  const Connection connection = GetConnection();
  return connection.occupant && peers_.StillShows(id_, *connection.occupant);
}

bool Slot::HasTokenGone() const { return !card_ || !IsStillShown() || IsDeviceLost(); }

// --- The token ---

CK_SLOT_INFO Slot::GetSlotInfo() const {
  CK_SLOT_INFO info = {.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT,
                       .hardwareVersion = {1, 0},
                       .firmwareVersion = {1, 0}};
  CopyBlankPadded(info.slotDescription, reader_name_);
  CopyBlankPadded(info.manufacturerID, kEdition.manufacturer);
  if (IsTokenPresent()) info.flags |= CKF_TOKEN_PRESENT;
  return info;
}

CK_RV Slot::RefreshObjects() {
  if (!card_) return CKR_TOKEN_NOT_PRESENT;
  // The store remembers a failure, and refuses whatever would depend on what it could not read.
  if (store_) (void)store_->Synchronize();
  return CKR_OK;
}

CK_RV Slot::ConfirmObjects() {
  if (!card_) return CKR_TOKEN_NOT_PRESENT;
  return store_ ? store_->Synchronize() : CKR_OK;
}

CK_RV Slot::Login(CK_USER_TYPE user, ByteView pin) {
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  if (user != CKU_USER && user != CKU_SO) return CKR_ARGUMENTS_BAD;
  const PinLengthBounds bounds = user == CKU_USER ? kEdition.user_pin : kEdition.so_pin;
  if (!bounds.Allow(pin.size())) return CKR_PIN_LEN_RANGE;
  if (const CK_RV rv = card_->VerifyPin(user, pin); rv != CKR_OK) return rv;

  logged_in_under_lock_ = true;
  login_state_ = user == CKU_USER ? SlotLoginState::kUser : SlotLoginState::kSecurityOfficer;
  if (user == CKU_USER) (void)store_->Reload();  // The next token check tries again.
  return CKR_OK;
}

void Slot::Logout() {
  login_state_ = SlotLoginState::kPublic;
  if (store_) store_->MarkPrivateDirty();
}

CK_STATE Slot::GetSessionState(bool read_write) const {
  const SlotLoginState state = login_state_;
  if (state == SlotLoginState::kUser) {
    return read_write ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  }
  if (!read_write) return CKS_RO_PUBLIC_SESSION;
  return state == SlotLoginState::kSecurityOfficer ? CKS_RW_SO_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
}

CK_RV Slot::InitToken(ByteView so_pin, const char* label) {
  if (const CK_RV rv = CheckErasable(); rv != CKR_OK) return rv;
  return FinishErasing(card_->InitToken(so_pin, label));
}

CK_RV Slot::FormatToken(const FormatParams* params) {
  if (const CK_RV rv = CheckErasable(); rv != CKR_OK) return rv;
  if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
  return FinishErasing(store_->FormatToken(params));
}

CK_RV Slot::CheckErasable() const {
  if (!card_) return CKR_TOKEN_NOT_PRESENT;
  return clients_.CountSessions(id_) == 0 ? CKR_OK : CKR_SESSION_EXISTS;
}

CK_RV Slot::FinishErasing(CK_RV result) {
  if (result != CKR_OK) return result;
  objects_.clear();
  Logout();
  return CKR_OK;
}

// The caller holds the mutex, and compared the counts when it took it. So this raise, if it could
// be made, is added to what this process has seen: what the monitor raised meanwhile for another
// program's announcement is still to be done here.
void Slot::PostNotice(uint32_t code, uint32_t param) {
  if (const NoticeAsks asks = AsksOf(code); asks.logout) {
    try {
      if (peers_.RaiseAsked(id_, asks)) RecordOwnAsks(asks);
    } catch (...) {
      // For want of memory. The notice still goes out.
    }
  }
  peers_.PostNotice(id_, code, param);
}

}  // namespace qx
