// The results of the platform services. Their callers translate them into CK_RV values.
#pragma once

#include <cstdint>

namespace qx {

enum class PlatformResult : uint8_t {
  kOk = 0,
  kAlreadyExists = 1,
  kNotFound = 2,
  kBadArgument = 3,
  kUnavailable = 4,  // The object is not open, or its lock was not obtained.
  kFailed = 5,       // A system call failed, or there was nothing to work on.
  kTableFull = 6,
  kBlockNotCreated = 7,
};

}  // namespace qx
