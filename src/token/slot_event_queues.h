// The slot events that this process has not consumed yet, and the threads that wait for them.
//
// Any thread may call. Whoever waits holds no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "platform/critical_section.h"
#include "platform/simple_event.h"
#include "token/slot_event.h"

namespace qx {

class SlotEventQueues {
 public:
  static constexpr size_t kMaxAuxEvents = 500;

  void QueueEvent(const SlotEvent& event);

  // The lowest slot in which a token has come or gone since that slot was last answered.
  [[nodiscard]] CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID& slot);
  // The oldest event of any kind. They are kept from the first call on. When too many pile up, all
  // are dropped and none is kept until the next call.
  [[nodiscard]] CK_RV WaitForAuxEvent(CK_FLAGS flags, SlotEvent& event);

  // Ends the present waits with CKR_CRYPTOKI_NOT_INITIALIZED, and later ones until the flag is
  // cleared. The events are kept.
  void WakeWaiters();
  void ClearFinalizeFlag();

 private:
  template <typename Take>
  [[nodiscard]] CK_RV Wait(CK_FLAGS flags, Take take);
  void WakeAll();

  CriticalSection lock_;
  std::set<CK_SLOT_ID> pending_slots_;
  std::deque<SlotEvent> aux_events_;
  bool keep_aux_events_ = false;
  bool finalized_ = false;
  uint32_t finalizations_ = 0;
  // An event for each, so that no waiter can use up a wake that was meant for another.
  std::vector<const SimpleEvent*> waiters_;
};

}  // namespace qx
