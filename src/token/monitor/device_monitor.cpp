#include "token/monitor/device_monitor.h"

#include <algorithm>
#include <utility>

#include "platform/edition_profile.h"
#include "platform/scope_exit.h"
#include "token/monitor/token_device.h"

namespace qx {
namespace {

constexpr DWORD kStartPauseMs = 500;
constexpr DWORD kSettleTimeoutMs = 10'000;
// The thread waits for nothing that its stop event does not end, and reads at most the customer
// code of a token that has just arrived.
constexpr DWORD kStopTimeoutMs = 5000;

}  // namespace

CK_RV DeviceMonitor::Initialize() {
  const std::string mutex_name = std::string(kEdition.guid) + "qx_monitor_start_mtx";
  const bool ready = window_.Initialize() &&
                     start_mutex_.OpenOrCreate(mutex_name) == PlatformResult::kOk &&
                     settled_.Create() == PlatformResult::kOk;
  return ready ? CKR_OK : CKR_GENERAL_ERROR;
}

void DeviceMonitor::Start() {
  const Deadline deadline(kSettleTimeoutMs);
  const bool started = thread_.Start([this] { MonitorThread(); });
  Sleep(kStartPauseMs);
  // Making a window can load DLLs, so it has to be over before our caller may unload this one.
  if (started) (void)settled_.Wait({.timeout_ms = deadline.RemainingMs()});
}

void DeviceMonitor::Stop() {
  if (!thread_.Stop(kStopTimeoutMs)) window_.Close();
}

void DeviceMonitor::MonitorThread() {
  if (!AwaitTurn()) return;
  const ScopeExit make_way([this] {
    window_.Close();
    start_mutex_.Unlock();
    settled_.Set();
  });
  // The window comes first: whatever the look at the bus misses then arrives as a message.
  if (!window_.Open()) return;
  Reconcile();
  settled_.Set();
  window_.Run(StopEvent());
}

bool DeviceMonitor::AwaitTurn() {
  if (start_mutex_.Lock({.timeout_ms = 0}) == PlatformResult::kOk) return true;
  // The first window and the first enumeration need the loader lock. Get them over with, since our
  // turn may come just as a thread that holds it is waiting for us to stop.
  window_.WarmUp();
  (void)EnumerateTokenDevices();
  settled_.Set();
  return start_mutex_.Lock({.give_up = StopEvent()}) == PlatformResult::kOk;
}

// Raises the removals and insertions that happened while nobody watched.
void DeviceMonitor::Reconcile() {
  paths_ = observer_.OnWatchBegins();
  OnDevicesChanged();
  for (const std::string& path : EnumerateTokenDevices()) Offer(path);
}

// A token that finds no free reader, or is vetoed, is forgotten until it is seen again.
void DeviceMonitor::Offer(const std::string& path) {
  DropRefused();
  if (std::ranges::count(paths_, path) != 0) return;
  const auto slot =
      std::ranges::find_if(kSlotIds, [this](CK_SLOT_ID id) { return PathIn(id).empty(); });
  if (slot == kSlotIds.end()) return;
  const SlotEvent arrival = {.slot = *slot, .code = SLOT_EVENT_TOKEN_INSERTED, .device_path = path};
  if (observer_.OnDeviceEvent(arrival) == CKR_OK) PathIn(*slot) = path;
}

void DeviceMonitor::Remove(CK_SLOT_ID slot) {
  DropRefused();
  const std::string path = std::exchange(PathIn(slot), {});
  if (path.empty()) return;
  observer_.OnDeviceEvent({.slot = slot, .code = SLOT_EVENT_TOKEN_REMOVED, .device_path = path});
}

void DeviceMonitor::RemoveAll() {
  for (const CK_SLOT_ID slot : kSlotIds) Remove(slot);
}

void DeviceMonitor::Forget(CK_SLOT_ID slot, std::string path) {
  const CriticalSectionGuard guard(refused_lock_);
  refused_.emplace_back(slot, std::move(path));
}

// A refusal that comes after the token has left, or been replaced, is about nothing any more.
void DeviceMonitor::DropRefused() {
  const CriticalSectionGuard guard(refused_lock_);
  for (const auto& [slot, path] : std::exchange(refused_, {})) {
    if (PathIn(slot) == path) PathIn(slot).clear();
  }
}

void DeviceMonitor::OnArrival(const std::string& path) {
  if (IdentifyTokenDevice(path) == TokenDeviceKind::kToken) Offer(path);
}

void DeviceMonitor::OnRemoval(const std::string& path) {
  for (const CK_SLOT_ID slot : kSlotIds) {
    if (PathIn(slot) == path) Remove(slot);
  }
}

void DeviceMonitor::OnDevicesChanged() {
  for (const CK_SLOT_ID slot : kSlotIds) {
    if (!PathIn(slot).empty() && !TokenDevice(PathIn(slot)).IsOpen()) Remove(slot);
  }
}

// The tokens have been without power, and may have been swapped while the machine slept.
void DeviceMonitor::OnResume() {
  RemoveAll();
  for (const std::string& path : ReenumerateTokenDevices()) Offer(path);
}

void DeviceMonitor::OnRegisteredMessage(const SlotEvent& event) { observer_.OnDeviceEvent(event); }

}  // namespace qx
