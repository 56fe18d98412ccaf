// A whole token: the chip behind its feature reports, with a log of commands and faults on request.
// HidToken puts it on the bus. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "simulator/chip/chip.h"
#include "simulator/chip/factory.h"
#include "simulator/device/exchange.h"
#include "simulator/device/fault.h"
#include "simulator/device/report_channel.h"

namespace qx::sim {

class Token {
 public:
  using CommandCallback = std::function<void(const Exchange&)>;

  explicit Token(ChipMemory memory = FormattedChip()) : chip_(std::move(memory)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  virtual ~Token() = default;

  // The chip, behind the driver's back.

  [[nodiscard]] ChipMemory Snapshot() const;
  // Between Unplug and Plug, this is another token in the same port.
  void Restore(ChipMemory memory);
  [[nodiscard]] Bytes FileBytes(uint16_t file) const;
  // Throws std::out_of_range unless the bytes lie inside the file.
  void Overwrite(uint16_t file, size_t offset, ByteView bytes);
  [[nodiscard]] bool IsVerified(uint8_t pin_id) const;
  // Spares the next GENERATE of this size its work. The public exponent is 65537.
  void QueueKey(ByteView modulus, ByteView private_exponent);

  // The log.

  [[nodiscard]] std::vector<Exchange> Log() const;
  [[nodiscard]] std::vector<Exchange> Log(Ins ins) const;
  [[nodiscard]] size_t Count() const { return Log().size(); }
  [[nodiscard]] size_t Count(Ins ins) const { return Log(ins).size(); }
  void ClearLog();
  // For long runs, and for tests that watch the heap.
  void SetLogging(bool enabled);

  // Faults. They outlast unplugging. Of several that are due, the first injected wins.

  void Inject(const Trigger& trigger, Fault fault);
  void ClearFaults();
  // Every answer is "not ready" for this long.
  void SetLatency(std::chrono::milliseconds latency);
  // Runs on the token's thread after each command, while its sender still waits. It may use this
  // token, but must not plug it in or wait for an announcement. Null removes it; once this returns,
  // the old one is not running.
  void OnCommand(CommandCallback callback);

  // The host's side. False when the token refuses the report.

  [[nodiscard]] bool SetFeature(const Report& report);
  [[nodiscard]] bool GetFeature(Report& report);

 protected:
  // Loses all but the chip's memory.
  void PowerOff();
  // A fault pulls the token out.
  virtual void OnPulled(Announce /*announce*/) { PowerOff(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct ArmedFault {
    Trigger trigger;
    std::shared_ptr<const Fault> fault;
  };

  // These three run under `mutex_`.
  Exchange Process(const Bytes& command);
  std::shared_ptr<const Fault> TakeDueFault(const Exchange& exchange);
  Bytes Execute(const Exchange& exchange, const Bytes& held_answer);

  void RunCallback(const Exchange& exchange);

  mutable std::mutex mutex_;
  Chip chip_;
  ReportChannel channel_;
  Bytes held_answer_;  // Waits for GET RESPONSE.
  std::vector<Exchange> log_;
  bool logging_ = true;
  std::vector<ArmedFault> armed_faults_;
  std::shared_ptr<const Fault> fault_;  // That of the command in hand.
  size_t not_ready_polls_ = 0;
  std::chrono::milliseconds latency_{0};
  Clock::time_point ready_at_;

  std::recursive_mutex callback_mutex_;  // Never taken under `mutex_`.
  std::shared_ptr<CommandCallback> callback_;
};

}  // namespace qx::sim
