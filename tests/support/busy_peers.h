// What the tests of processes that keep each other waiting share: a peer that holds a slot for as
// long as a PIN dialog may stay open, and what the others can see meanwhile.
#pragma once

#include <future>
#include <optional>
#include <thread>

#include "simulator/hid_token.h"
#include "support/peer.h"
#include "support/slot_hold.h"
#include "support/timed_step.h"

namespace qx::test {

inline std::optional<std::jthread> peer_hold;  // In the holding process.

// Returns once the peer holds the slot, on a thread of its own.
inline void HoldInPeer(Peer& holder, CK_SLOT_ID slot) {
  holder.Run(
      [](Pkcs11Client& /*client*/, CK_SLOT_ID held_slot) {
        std::promise<void> held;
        peer_hold.emplace([&held, held_slot](const std::stop_token& stop) {
          const SlotHold slot_hold(held_slot);
          held.set_value();
          while (!stop.stop_requested()) Sleep(5);
        });
        held.get_future().wait();
      },
      slot);
}

inline void ReleaseInPeer(Peer& holder) {
  holder.Run([](Pkcs11Client& /*client*/) { peer_hold.reset(); });
}

// Formats the slot, which must be done within the limit although `other` has the token's caches
// open. An `other` that holds on to them is ended, so that formatting can finish; `formatting` is
// declared before it, so that it is waited for once the process is gone.
inline void ExpectFormatsWithin(Pkcs11Client& client, CK_SLOT_ID slot,
                                std::chrono::milliseconds limit, std::optional<Peer>& other,
                                std::future<CK_RV>& formatting) {
  EXPECT_EQ(client.p11->C_CloseAllSessions(slot), CKR_OK);
  formatting = std::async(std::launch::async, [&client, slot] {
    return client.vendor->AuxFormatToken(slot, &kFreshFormat);
  });
  Within(limit, "formatted", [&] { (void)formatting.wait_for(limit); });
  if (formatting.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    other.reset();
    FAIL() << "formatting waits for the other process";
  }
  EXPECT_EQ(formatting.get(), CKR_OK);
}

// Whether the peer's C_WaitForSlotEvent comes to report this slot.
inline bool ComesToReport(Peer& peer, CK_SLOT_ID changed) {
  return WaitUntil([&] {
    return peer.Run([](Pkcs11Client& client) {
      CK_SLOT_ID reported = 0;
      return client.p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &reported, nullptr) == CKR_OK ? reported
                                                                                          : 0;
    }) == changed;
  });
}

}  // namespace qx::test
