// A slot manager as a host program would have it, in this process or in another.
#pragma once

#include <atomic>
#include <string>

#include "simulator/hid_token.h"
#include "support/child_process.h"
#include "token/slot_manager.h"

namespace qx {

struct CountingClients : SlotClients {
  virtual ~CountingClients() = default;
  size_t CountSessions(CK_SLOT_ID /*slot*/) const override { return sessions; }
  void OnTokenRemoved(CK_SLOT_ID /*slot*/) override { ++removals; }

  size_t sessions = 0;
  std::atomic<int> removals = 0;
};

// A token that is plugged in from the start.
struct PluggedToken : sim::HidToken {
  PluggedToken(size_t port, const sim::FormatOptions& options,
               sim::Announce announce = sim::Announce::kAndWait)
      : HidToken(port, sim::FormattedChip(options)) {
    Plug(announce);
  }

  // Another token takes its port, and so its path.
  void SwapFor(const sim::FormatOptions& options, sim::Announce announce);
};

inline constexpr CustomerCode kForeignCode = {0xF0, 0x0E, 0x16, 0x4E};

// Both take the slot's mutex. The label of an empty slot is "-".
std::string LabelIn(Slot& slot);
CK_RV LoginUser(Slot& slot);

FormatParams FormatParamsFor(const char* label);

// Whether a process starts its monitor, and so watches the bus when its turn comes.
enum class Monitor { kOff, kOn };

class SlotHost {
 public:
  explicit SlotHost(Monitor monitor);

  SlotManager& Manager() { return manager_; }
  Slot& At(CK_SLOT_ID id) { return *manager_.FindByHandle(id); }

  // Every slot's label, as in "A - B -". It takes their mutexes, so it applies removals.
  std::string Labels();
  // The ids of the slots with a token, as in "13". It takes no lock.
  std::string Present();
  // Waits for that many events and takes whatever else is queued, as in "-1 +1 2:6 3:3(77)":
  // a removal and an insertion in slot 1, code 6 in slot 2, code 3 with a parameter in slot 3.
  std::string Events(size_t count);

 private:
  CountingClients clients_;
  SlotManager manager_{clients_};
};

// A SlotHost in a process of its own.
class Peer : public ChildProcess {
 public:
  explicit Peer(Monitor monitor);

  std::string Labels() { return Do("labels"); }
  std::string Present() { return Do("present"); }
  std::string Events(size_t count) { return Do("events", count); }
  // Takes the slot's mutex and keeps it, as a PIN dialog does.
  void Hold(CK_SLOT_ID slot) { Do("hold", slot); }
  void Release(CK_SLOT_ID slot) { Do("release", slot); }
  // Gives the token the label "New".
  bool Format(CK_SLOT_ID slot) { return Do("format", slot) == "0"; }

 private:
  std::string Do(const std::string& command, size_t argument = 0);
};

// The same events, each slot's in the order given, one slot after another. Where two processes
// apply a change of one slot at once, one finds the slot in use and leaves the change to its
// follower, so the events of different slots may come in another order there.
std::string BySlot(const std::string& events);

// Waits until one window watches the bus, and it belongs to that process.
[[nodiscard]] bool BecomesWatcher(DWORD pid);
HWND WatcherWindow();

inline constexpr const char* kWatcherClass = "WNDCLS_4D2E8A61C3F94B07915E2AD6C0B7F358";

}  // namespace qx
