// Measures the shipped DLL against simulated tokens. Times mean little under emulation, so each
// figure is a count, or a ratio of two times taken side by side. A missed target is reported; only
// a call that goes wrong makes the program fail.
#include <cstdio>

#include "bench/measurements.h"
#include "support/child_process.h"

namespace qx::bench {
namespace {

void MeasureAll() {
  EXPECT_EQ(test::Pkcs11Client().p11->C_Initialize(nullptr), CKR_OK);
  sim::HidToken token;
  const User user(PlugIn(token));

  Table table;
  CountCardCommands(table, user, token);
  MeasureBulkSpeed(table, user);
  MeasureVerification(table, user);
  MeasureParallelTokens(table, user, token);
  MeasureHeapGrowth(table, user.slot);
  MeasureAttributeRead(table, user);
  table.PrintSummary();
}

}  // namespace
}  // namespace qx::bench

int main(int argc, char** argv) {
  // The helpers of the tests report through expectations. A figure after a failed one is worthless.
  GTEST_FLAG_SET(throw_on_failure, true);
  try {
    if (const auto exit_code = qx::RunChildRole(argc, argv)) return *exit_code;
    qx::bench::MeasureAll();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "The benchmark failed: %s\n", error.what());
    return 1;
  }
}
