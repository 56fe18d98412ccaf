/*
 * Passes slot events from the threads that queue them to those that wait, under one lock. Token
 * changes collapse into a set of slots, and full events go to a bounded queue. Both waits share a
 * loop that tries to take, sleeps unlocked, and tries again, since another waiter may have been
 * quicker.
 */
#include "token/slot_event_queues.h"

#include <utility>

namespace qx {

void SlotEventQueues::QueueEvent(const SlotEvent& event) {
  const CriticalSectionGuard guard(lock_);
  if (keep_aux_events_) aux_events_.push_back(event);
  // The 501st event is dropped with the rest, but a token change still marks its slot below.
  if (aux_events_.size() > kMaxAuxEvents) {
    aux_events_.clear();
    keep_aux_events_ = false;
  }
  if (event.IsTokenChange()) pending_slots_.insert(event.slot);
  WakeAll();
}

// `take` runs under the lock, and answers whether it has found something.
template <typename Take>
CK_RV SlotEventQueues::Wait(CK_FLAGS flags, Take take) {
  SimpleEvent wake;
  const CriticalSectionGuard guard(lock_);
  if (finalized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // By the time that this thread wakes, the flag may have been cleared again.
  const uint32_t finalizations = finalizations_;

  while (!take()) {
    if (flags == CKF_DONT_BLOCK) return CKR_NO_EVENT;
    if (wake.Create() != PlatformResult::kOk) return CKR_GENERAL_ERROR;
    // Listed before the lock is released, so an event queued before the sleep begins still ends
    // it.
    waiters_.push_back(&wake);
    lock_.Leave();
    const PlatformResult woken = wake.Wait();
    lock_.Enter();
    // Must precede the returns below, since `wake` dies with this call.
    std::erase(waiters_, &wake);
    if (finalizations_ != finalizations) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (woken != PlatformResult::kOk) return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

CK_RV SlotEventQueues::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID& slot) {
  return Wait(flags, [&] {
    if (pending_slots_.empty()) return false;
    slot = *pending_slots_.begin();
    pending_slots_.erase(slot);
    return true;
  });
}

CK_RV SlotEventQueues::WaitForAuxEvent(CK_FLAGS flags, SlotEvent& event) {
  return Wait(flags, [&] {
    // Even a non-blocking call that finds nothing starts the keeping.
    keep_aux_events_ = true;
    if (aux_events_.empty()) return false;
    event = std::move(aux_events_.front());
    aux_events_.pop_front();
    return true;
  });
}

void SlotEventQueues::WakeWaiters() {
  const CriticalSectionGuard guard(lock_);
  finalized_ = true;
  ++finalizations_;
  WakeAll();
}

void SlotEventQueues::ClearFinalizeFlag() {
  const CriticalSectionGuard guard(lock_);
  finalized_ = false;
}

void SlotEventQueues::WakeAll() {
  for (const SimpleEvent* waiter : waiters_) waiter->Set();
}

}  // namespace qx
