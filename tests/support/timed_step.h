// A step of a test that must not take longer than a limit, for the cases where taking long is the
// fault. It prints how long each step took, so that a run shows the margins.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace qx::test {

template <typename Step>
std::chrono::milliseconds Within(std::chrono::milliseconds limit, const char* what, Step step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_LT(taken, limit) << what;
  std::printf("%-40s %5lld ms\n", what, static_cast<long long>(taken.count()));
  return taken;
}

}  // namespace qx::test
