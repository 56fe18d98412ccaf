/*
 * Checks the two queues behind SlotEventQueues: one answers with slots whose token came or went,
 * the other hands out auxiliary events one by one. The helpers empty a queue without blocking, so
 * a test can compare everything that was waiting. Further tests block real threads in the waits,
 * to see that events wake enough of them and that finalizing ends them. WakeWaiters makes waits
 * fail until ClearFinalizeFlag is called.
 */
#include "token/slot_event_queues.h"

#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <thread>

#include "support/wait_until.h"

namespace qx {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

class EventQueues : public testing::Test {
 protected:
  std::vector<CK_SLOT_ID> TakeSlots() {
    std::vector<CK_SLOT_ID> slots;
    CK_SLOT_ID slot = 0;
    while (queues_.WaitForSlotEvent(CKF_DONT_BLOCK, slot) == CKR_OK) slots.push_back(slot);
    return slots;
  }

  // The first call also has a side effect: from then on auxiliary events are kept.
  std::vector<uint32_t> TakeAuxParams() {
    std::vector<uint32_t> params;
    SlotEvent event;
    while (queues_.WaitForAuxEvent(CKF_DONT_BLOCK, event) == CKR_OK) params.push_back(event.param);
    return params;
  }

  // The parameters count up from 0, so a lost or reordered event shows in the list.
  void QueueCreations(uint32_t count) {
    for (uint32_t param = 0; param < count; ++param) {
      queues_.QueueEvent({1, SLOT_EVENT_OBJECT_CREATED, param});
    }
  }

  SlotEventQueues queues_;
};

// Two events of slot 3 give one answer, the PIN change in slot 2 gives none, and slot 1 comes
// first although it was queued last.
TEST_F(EventQueues, EachChangedSlotIsAnsweredOnceLowestFirst) {
  queues_.QueueEvent({3, SLOT_EVENT_TOKEN_INSERTED});
  queues_.QueueEvent({3, SLOT_EVENT_TOKEN_REMOVED});
  queues_.QueueEvent({2, SLOT_EVENT_PIN_CHANGED});
  queues_.QueueEvent({1, SLOT_EVENT_TOKEN_REMOVED});

  EXPECT_THAT(TakeSlots(), ElementsAre(1, 3));
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(queues_.WaitForSlotEvent(CKF_DONT_BLOCK, slot), CKR_NO_EVENT);
}

TEST_F(EventQueues, AuxEventsAreKeptFromTheFirstWaitUntilTooManyPileUp) {
  QueueCreations(1);
  EXPECT_THAT(TakeAuxParams(), IsEmpty());
  QueueCreations(3);
  EXPECT_THAT(TakeAuxParams(), ElementsAre(0, 1, 2));

  QueueCreations(500);
  EXPECT_THAT(TakeAuxParams(), SizeIs(500));
  // 500 events are still kept, but one more discards them all and stops the keeping. The next two
  // are therefore lost as well, until the empty take starts it again.
  QueueCreations(501);
  QueueCreations(2);
  EXPECT_THAT(TakeAuxParams(), IsEmpty());
  QueueCreations(2);
  EXPECT_THAT(TakeAuxParams(), ElementsAre(0, 1));
}

TEST_F(EventQueues, ABurstOfEventsReachesAsManyWaiters) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<unsigned> answered = 0;
    std::vector<std::jthread> waiters;
    waiters.reserve(4);
    for (int waiter = 0; waiter < 4; ++waiter) {
      waiters.emplace_back([&] {
        CK_SLOT_ID slot = 0;
        // Each waiter adds the bit of its slot: 2 + 4 + 8 + 16 = 30, or 0b11110. Four answers
        // reach this sum only if each slot was given out once.
        if (queues_.WaitForSlotEvent(0, slot) == CKR_OK) answered += 1U << slot;
      });
    }
    for (CK_SLOT_ID slot = 1; slot <= 4; ++slot) {
      queues_.QueueEvent({slot, SLOT_EVENT_TOKEN_INSERTED});
    }
    const bool all_answered = WaitUntil([&] { return answered == 0b11110; });
    // Waiters that are still blocked must be released before the assertion returns, or joining
    // them would never end.
    if (!all_answered) queues_.WakeWaiters();
    ASSERT_TRUE(all_answered);
  }
}

TEST_F(EventQueues, FinalizingEndsBlockedWaitsEvenIfUndoneBeforeTheyWake) {
  std::atomic<int> ended = 0;
  const auto wait_for_slot = [&] {
    CK_SLOT_ID slot = 0;
    ended += queues_.WaitForSlotEvent(0, slot) == CKR_CRYPTOKI_NOT_INITIALIZED;
  };
  const auto wait_for_aux = [&] {
    SlotEvent event;
    ended += queues_.WaitForAuxEvent(0, event) == CKR_CRYPTOKI_NOT_INITIALIZED;
  };
  std::array waiters = {std::jthread(wait_for_slot), std::jthread(wait_for_slot),
                        std::jthread(wait_for_aux)};
  const auto for_each_waiter = [&](auto action) {
    for (std::jthread& waiter : waiters) action(pthread_gethandle(waiter.native_handle()));
  };

  // Repeated, because there is no telling when a thread has begun to wait. It may even be caught
  // holding a lock, so the finalizing is left to a thread that can wait for it to go on.
  EXPECT_TRUE(WaitUntil([&] {
    std::atomic<bool> go = false;
    std::atomic<bool> done = false;
    // The flag is set and cleared while the waiters are suspended, so none of them can see it set.
    // They have to notice afterwards that a finalizing took place. If a suspended waiter holds the
    // lock, the wait for the finalizer times out, and it finishes once they are resumed.
    const std::jthread finalizer([&] {
      (void)WaitUntil([&] { return go.load(); });
      queues_.WakeWaiters();
      queues_.ClearFinalizeFlag();
      done = true;
    });
    for_each_waiter(SuspendThread);
    go = true;
    (void)WaitUntil([&] { return done.load(); }, 1000);
    for_each_waiter(ResumeThread);
    // A waiter that has ended does not wait again, so the count grows to 3 over the rounds.
    return ended == 3;
  }));
  // If the rounds gave up, this frees the remaining waiters so that they can be joined.
  queues_.WakeWaiters();
}

TEST_F(EventQueues, EventsOutlastFinalizing) {
  queues_.QueueEvent({2, SLOT_EVENT_TOKEN_INSERTED});
  queues_.WakeWaiters();
  CK_SLOT_ID slot = 0;
  // The wait may block and an event is queued, yet finalizing takes precedence. The event is not
  // used up and is delivered once the flag is cleared.
  EXPECT_EQ(queues_.WaitForSlotEvent(0, slot), CKR_CRYPTOKI_NOT_INITIALIZED);
  queues_.ClearFinalizeFlag();
  EXPECT_THAT(TakeSlots(), ElementsAre(2));
}

}  // namespace
}  // namespace qx
