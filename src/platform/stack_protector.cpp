// The run-time half of the compiler's stack protector, in place of the one in GCC's libssp. That
// one seeds its canary with CryptAcquireContext, which would load a provider, possibly this very
// DLL, under the loader lock.
#include <cstdint>

#include "platform/windows.h"

// It needs the Windows types.
#include <ntsecapi.h>

// The compiler chooses these names.
extern "C" {

// Should there be no random bytes, this value still stops the overrun of a text.
uintptr_t __stack_chk_guard = 0xFF0A0D00;

// The stack is in an attacker's hands, so no exception handler may run.
[[noreturn]] void __stack_chk_fail() {
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  __builtin_trap();
}

}  // extern "C"

namespace {

// Runs before the static initialisers, while no protected function is under way.
[[gnu::constructor(101), gnu::no_stack_protector]] void SeedStackGuard() {
  uintptr_t seed = 0;
  if (RtlGenRandom(&seed, sizeof seed)) __stack_chk_guard = seed;
}

}  // namespace
