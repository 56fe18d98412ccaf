// A recursive mutex shared by every process that opens the same name.
//
// Any thread may lock and unlock. Opening and closing must not overlap with other calls.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/platform_result.h"
#include "platform/unique_handle.h"
#include "platform/wait.h"

namespace qx {

class NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex() { Close(); }

  // Names are given without the prefix of OsInfo. An object that is open already stays as it is.
  // kNotFound when nobody has created the mutex.
  [[nodiscard]] PlatformResult Open(std::string_view name);
  // kAlreadyExists, with no handle kept, when somebody has; else kOk or kFailed.
  [[nodiscard]] PlatformResult Create(std::string_view name);
  // Succeeds whichever of several racing processes creates the mutex; else kFailed.
  [[nodiscard]] PlatformResult OpenOrCreate(std::string_view name);
  // Closes, then takes over a mutex that was made elsewhere, as by CreateDeviceMutex.
  void Adopt(UniqueHandle mutex);

  // Also gives up the holds that the calling thread took through this object, and only those.
  void Close();
  [[nodiscard]] bool IsOpen() const { return static_cast<bool>(handle_); }

  // Results as for WaitFor. A mutex whose owner died is taken over.
  [[nodiscard]] PlatformResult Lock(WaitLimit limit = {});
  // The same, and whether the mutex was taken over so.
  [[nodiscard]] PlatformResult Lock(WaitLimit limit, bool& abandoned);
  // Does nothing unless the calling thread holds the mutex through this object.
  void Unlock();
  [[nodiscard]] bool IsHeldByThisThread() const { return owner_ == GetCurrentThreadId(); }
  // How often the calling thread has locked the mutex through this object and not yet unlocked it.
  [[nodiscard]] unsigned HoldsOfThisThread() const { return IsHeldByThisThread() ? holds_ : 0; }

 private:
  UniqueHandle handle_;
  std::atomic<DWORD> owner_ = 0;
  unsigned holds_ = 0;  // Guarded by the mutex itself.
};

using NamedMutexGuard = LockGuard<NamedMutex>;

// The mutex that serialises the exchanges with one device, not yet owned. No handle on failure.
[[nodiscard]] UniqueHandle CreateDeviceMutex(std::string_view device_path);

}  // namespace qx
