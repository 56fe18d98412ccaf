// Names for kernel objects, so that no test meets those of another.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qx {

inline std::string NameOfThisTest() {
  return testing::UnitTest::GetInstance()->current_test_info()->name();
}

}  // namespace qx
