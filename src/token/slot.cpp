#include "token/slot.h"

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

}  // namespace

Slot::Slot(CK_SLOT_ID id, std::string reader_name, bool first_process, SlotClients& clients,
           SlotPeers& peers)
    : id_(id),
      reader_name_(std::move(reader_name)),
      first_process_(first_process),
      clients_(clients),
      peers_(peers) {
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
  if (card_ && !IsStillShown()) RemoveToken();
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
  // Notices are sent under the mutex, so one that came while we held it is older than our login.
  if (logged_in_under_lock_) pending_.logout = false;
  ApplyPendingNotices();
}

// The sender may hold the mutex until we have acted, as a process that formats does. Or it may have
// let go long ago, and one of our own threads is at work.
void Slot::Defer(PendingNotices notices) {
  const CriticalSectionGuard guard(gate_);
  pending_.close_caches |= notices.close_caches;
  pending_.logout |= notices.logout;
  if (!in_use_) ApplyPendingNotices();
}

void Slot::ApplyPendingNotices() {
  const PendingNotices notices = std::exchange(pending_, {});
  if (!card_) return;
  if (notices.close_caches) card_->CloseCaches();
  if (notices.logout) Logout();
}

// --- The connection ---

CK_RV Slot::Connect() { return FollowTable(Moment::kStartUp, {}); }

CK_RV Slot::OnEvent(uint32_t code, WaitLimit limit) {
  switch (code) {
    case SLOT_EVENT_TOKEN_INSERTED:
    case SLOT_EVENT_TOKEN_REMOVED:
      return FollowTable(Moment::kInsertion, limit);
    case SLOT_EVENT_FORMAT_BEGIN:
      Defer({.close_caches = true, .logout = true});
      return CKR_OK;
    // A token that changes hands keeps no login of its old owner, even when the change fails or is
    // cut short, so the beginning counts. The end counts too, in case the beginning was lost.
    case SLOT_EVENT_INIT_TOKEN_BEGIN:
    case SLOT_EVENT_INIT_TOKEN_SUCCEEDED:
    case SLOT_EVENT_INIT_TOKEN_FAILED:
    case SLOT_EVENT_PIN_CHANGED:
    case SLOT_EVENT_PIN_LOCKED:
      Defer({.logout = true});
      return CKR_OK;
    default:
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

  const std::optional<Occupant> shown = peers_.OccupantOf(id_);
  if (IsInStepWith(shown)) return CKR_OK;
  if (card_) RemoveToken();
  return shown ? ConnectCard(*shown, moment) : CKR_OK;
}

// A token that did not answer is worth another try.
bool Slot::IsInStepWith(const std::optional<Occupant>& shown) const {
  const Connection connection = GetConnection();
  return connection.occupant == shown && (!shown || connection.accepted);
}

CK_RV Slot::ConnectCard(const Occupant& occupant, Moment moment) {
  const bool start_up = moment == Moment::kStartUp;
  Connection connection = {occupant, std::make_shared<TokenDevice>(occupant.device_path)};
  generation_ = occupant.generation;
  card_ = std::make_unique<HidCard>(*this, occupant.device_path, start_up && first_process_);

  // The device's own handle opens only a HID device, whatever the shared table says.
  CustomerCode code{};
  if (connection.device->IsOpen() && card_->Open() == CKR_OK &&
      card_->ReadCustomerCode(code) == CKR_OK) {
    if (code != kEdition.customer_code) {
      Disconnect();
      return CKR_TOKEN_NOT_RECOGNIZED;
    }
    connection.accepted = true;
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
  token_present_ = connection_.occupant.has_value();
}

std::optional<Occupant> Slot::ConnectedOccupant() const { return GetConnection().occupant; }

bool Slot::IsDeviceLost() const {
  const Connection connection = GetConnection();
  return connection.occupant && (connection.device->Identify() == TokenDeviceKind::kNone ||
                                 !TokenDevice(connection.occupant->device_path).IsOpen());
}

// The connection changes only under the mutex, so its holder can do without the gate.
bool Slot::IsStillShown() const {
  return connection_.occupant && peers_.StillShows(id_, *connection_.occupant);
}

bool Slot::HasTokenGone() const { return !card_ || !IsStillShown() || IsDeviceLost(); }

// --- The token ---

CK_SLOT_INFO Slot::GetSlotInfo() const {
  CK_SLOT_INFO info = {.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT,
                       .hardwareVersion = {1, 0},
                       .firmwareVersion = {1, 0}};
  CopyBlankPadded(info.slotDescription, reader_name_);
  CopyBlankPadded(info.manufacturerID, kEdition.manufacturer);
  if (token_present_) info.flags |= CKF_TOKEN_PRESENT;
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

void Slot::PostNotice(uint32_t code, uint32_t param) { peers_.PostNotice(id_, code, param); }

}  // namespace qx
