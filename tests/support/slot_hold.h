// Holds a slot's mutex from outside the DLL, as a long call in another thread or process would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/edition_profile.h"
#include "platform/named_mutex.h"
#include "support/wait_until.h"

namespace qx::test {

// Some process must be using the module. This thread's own calls still pass, as the mutex is
// recursive.
class SlotHold {
 public:
  explicit SlotHold(unsigned long slot) {
    const std::string name = kEdition.guid + ("_slot_" + std::to_string(slot) + "_mtx");
    EXPECT_EQ(mutex_.Open(name), PlatformResult::kOk);
    EXPECT_EQ(mutex_.Lock({.timeout_ms = kPatienceMs}), PlatformResult::kOk);
  }
  ~SlotHold() { mutex_.Unlock(); }

 private:
  NamedMutex mutex_;
};

}  // namespace qx::test
