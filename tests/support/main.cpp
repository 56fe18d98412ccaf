// The entry point of every test program.

#include <gmock/gmock.h>

#include "support/child_process.h"

int main(int argc, char** argv) {
  if (const auto exit_code = qx::RunChildRole(argc, argv)) return *exit_code;
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
