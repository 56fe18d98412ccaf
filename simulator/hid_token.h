// A simulated token in one of five USB ports. While it is plugged in, every process of the Wine
// prefix finds it as a HID device, served by a thread of the process that owns this object.
//
//   sim::HidToken token;  // Port 0, freshly formatted.
//   token.Plug();
//
// The chip, the log and the faults are controlled through the base class.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "simulator/device/token.h"
#include "simulator/windows/announcements.h"

namespace qx::sim {

inline constexpr size_t kPortCount = 5;
inline constexpr uint16_t kVendorId = 0x5E1D;
inline constexpr uint16_t kProductId = 0x5E31;

class DeviceLink;
class PipeServer;
struct PipeMessage;

class HidToken : public Token {
 public:
  // Starts unplugged. Enumeration lists the ports in order. Failures of the system throw.
  explicit HidToken(size_t port = 0, ChipMemory memory = FormattedChip());
  // Unplugs, and announces it.
  ~HidToken() override;

  // Both do nothing when the token is in that state already. A handle that was opened before an
  // Unplug stays dead for good.
  void Plug(Announce announce = Announce::kAndWait);
  void Unplug(Announce announce = Announce::kAndWait);
  [[nodiscard]] bool IsPlugged() const { return plugged_; }

  // In lower case, and always the same for one port.
  [[nodiscard]] std::string Path() const;

  void SetProductId(uint16_t product_id) { product_id_ = product_id; }

 private:
  void OnPulled(Announce announce) override { Unplug(announce); }
  [[nodiscard]] std::string AnnouncedPath() const;
  void Serve(PipeMessage& message);

  const std::string interface_path_;
  std::atomic<uint16_t> product_id_ = kProductId;
  std::atomic<bool> plugged_ = false;
  std::unique_ptr<PipeServer> server_;  // One for each stay in the port.
  std::mutex link_mutex_;               // Keeps changes and their announcements in one order.
  std::unique_ptr<DeviceLink> link_;
};

}  // namespace qx::sim
