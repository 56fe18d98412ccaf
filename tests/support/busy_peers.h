// What the tests of processes that keep each other waiting share: a peer that holds a slot for as
// long as a PIN dialog may stay open, and what the others can see meanwhile.
#pragma once

#include <future>
#include <optional>
#include <thread>

#include "simulator/hid_token.h"
#include "support/peer.h"
#include "support/slot_hold.h"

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
