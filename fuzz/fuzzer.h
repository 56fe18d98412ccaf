// What every fuzzer shares. Each one includes this once, and defines Fuzz.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/bytes.h"

// Ends the run, and makes libFuzzer keep the input, unless the condition holds.
#define REQUIRE(condition) qx::fuzz::Require(static_cast<bool>(condition), #condition, __LINE__)

namespace qx::fuzz {

inline void Require(bool holds, const char* condition, int line) {
  if (holds) return;
  std::fprintf(stderr, "ERROR: line %d requires %s\n", line, condition);
  std::abort();
}

void Fuzz(ByteView input);

}  // namespace qx::fuzz

// NOLINTNEXTLINE(misc-definitions-in-headers): libFuzzer needs it, once in each program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::fuzz::Fuzz({data, size});
  return 0;
}
