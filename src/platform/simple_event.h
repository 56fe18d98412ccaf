// An unnamed auto-reset event, for the threads of one process.
#pragma once

#include "platform/platform_result.h"
#include "platform/unique_handle.h"
#include "platform/wait.h"

namespace qx {

class SimpleEvent {
 public:
  // Not signalled at first. An event that exists already stays as it is.
  [[nodiscard]] PlatformResult Create() {
    if (!handle_) handle_ = UniqueHandle(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    return handle_ ? PlatformResult::kOk : PlatformResult::kUnavailable;
  }

  void Set() const {
    if (handle_) SetEvent(handle_.Get());
  }

  [[nodiscard]] PlatformResult Wait(WaitLimit limit = {}) const {
    return WaitFor(handle_.Get(), limit);
  }

  void Close() { handle_.Reset(); }
  [[nodiscard]] HANDLE Handle() const { return handle_.Get(); }

 private:
  UniqueHandle handle_;
};

}  // namespace qx
