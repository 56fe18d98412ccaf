#include "platform/wait.h"

#include <array>

namespace qx {

PlatformResult WaitFor(HANDLE object, WaitLimit limit) {
  bool abandoned = false;
  return WaitFor(object, limit, abandoned);
}

PlatformResult WaitFor(HANDLE object, WaitLimit limit, bool& abandoned) {
  abandoned = false;
  if (object == nullptr) return PlatformResult::kUnavailable;
  // Of several signalled objects the system reports the first.
  const DWORD index = limit.give_up != nullptr ? 1 : 0;
  const std::array<HANDLE, 2> handles = {index == 1 ? limit.give_up : object, object};
  const DWORD result = WaitForMultipleObjects(index + 1, handles.data(), FALSE, limit.timeout_ms);
  abandoned = result == WAIT_ABANDONED_0 + index;
  if (result == WAIT_OBJECT_0 + index || abandoned) return PlatformResult::kOk;
  return result == WAIT_FAILED ? PlatformResult::kFailed : PlatformResult::kUnavailable;
}

}  // namespace qx
