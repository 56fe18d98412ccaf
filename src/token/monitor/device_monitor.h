// Follows tokens as they come and go, and gives each a reader.
//
// Every process has a monitor thread, but only the one that holds the start mutex watches the bus.
// The others wait for that mutex, so that one of them takes over when the watcher goes. Initialize,
// Start and Stop belong to one thread at a time, and the rest to the monitor thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/critical_section.h"
#include "platform/named_mutex.h"
#include "platform/simple_event.h"
#include "platform/worker_thread.h"
#include "token/monitor/monitor_window.h"
#include "token/readers.h"
#include "token/slot_event.h"

namespace qx {

// Called on the monitor thread, which must never wait for a slot: another message may be about a
// slot that is free.
class DeviceObserver {
 public:
  // This process is the watcher from now on. The answer is the path of the device that each reader
  // is thought to hold, or an empty one.
  [[nodiscard]] virtual PerReader<std::string> OnWatchBegins() = 0;
  // A failure vetoes an arrival. One that cannot be judged yet is let through, and may be refused
  // later with DeviceMonitor::Forget.
  virtual CK_RV OnDeviceEvent(const SlotEvent& event) = 0;

 protected:
  ~DeviceObserver() = default;
};

class DeviceMonitor final : private MonitorWindow::Handler {
 public:
  explicit DeviceMonitor(DeviceObserver& observer) : observer_(observer) {}
  ~DeviceMonitor() { Stop(); }

  [[nodiscard]] CK_RV Initialize();
  // Should the thread not start, the library works without this process ever watching.
  void Start();
  // Tells the thread to end, and does not wait for it.
  void RequestStop() { SetEvent(StopEvent()); }
  // Safe under the loader lock.
  void Stop();

  [[nodiscard]] HANDLE StopEvent() const { return thread_.StopEvent(); }

  // Any thread: an arrival that the observer let through has been refused after all, so its reader
  // is free again, and the token is offered again when it is seen again.
  void Forget(CK_SLOT_ID slot, std::string path);

 private:
  void MonitorThread();
  [[nodiscard]] bool AwaitTurn();
  void Reconcile();
  void Offer(const std::string& path);
  void Remove(CK_SLOT_ID slot);
  void RemoveAll();
  void DropRefused();

  void OnArrival(const std::string& path) override;
  void OnRemoval(const std::string& path) override;
  void OnDevicesChanged() override;
  void OnResume() override;
  void OnRegisteredMessage(const SlotEvent& event) override;

  std::string& PathIn(CK_SLOT_ID slot) { return paths_[ReaderIndex(slot)]; }

  DeviceObserver& observer_;
  NamedMutex start_mutex_;
  MonitorWindow window_{*this};
  PerReader<std::string> paths_;  // Empty for an empty reader.
  CriticalSection refused_lock_;
  std::vector<std::pair<CK_SLOT_ID, std::string>> refused_;
  SimpleEvent settled_;  // The thread watches, waits for its turn or has given up.
  WorkerThread thread_;
};

}  // namespace qx
