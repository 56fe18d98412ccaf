// What a call cannot do without: the kernel's part in taking and releasing a slot's mutex.
#pragma once

#include "platform/unique_handle.h"

namespace qx::bench {

class BareMutex {
 public:
  void LockAndUnlock(size_t times = 1) const {
    for (size_t done = 0; done < times; ++done) {
      WaitForSingleObject(mutex_.Get(), INFINITE);
      ReleaseMutex(mutex_.Get());
    }
  }

 private:
  UniqueHandle mutex_{CreateMutexA(nullptr, FALSE, nullptr)};
};

}  // namespace qx::bench
