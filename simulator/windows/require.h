// Failures of the system, which the simulator cannot work round, as exceptions.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/windows.h"

namespace qx::sim {

inline void Require(bool succeeded, const char* function) {
  if (succeeded) return;
  const DWORD error = GetLastError();
  throw std::runtime_error(std::string(function) + " failed with error " + std::to_string(error));
}

}  // namespace qx::sim
