// A DLL that uses its threads as the real one does: started by a call, stopped while the DLL is
// unloaded or the process exits.

#include <optional>
#include <stdexcept>

#include "platform/process_notifier.h"
#include "platform/wait.h"
#include "platform/worker_thread.h"

namespace {

struct Threads {
  explicit Threads(int& count) : clean_stops(count) {}
  ~Threads() { clean_stops += worker.Stop(INFINITE) ? 1 : 0; }

  int& clean_stops;
  qx::ProcessNotifier notifier;
  qx::WorkerThread worker;
};

std::optional<Threads> threads;

// Uses the parts of the C++ runtime that take locks and keep state: local statics and unwinding.
bool RuntimeWorks() {
  static const DWORD kProcessId = GetCurrentProcessId();
  try {
    throw std::length_error("thrown inside the DLL");
  } catch (const std::length_error&) {
    return kProcessId != 0;
  }
}

}  // namespace

extern "C" __declspec(dllexport) bool StartThreads(int& clean_stops) {
  using enum qx::PlatformResult;
  Threads& started = threads.emplace(clean_stops);
  return RuntimeWorks() && started.notifier.Open("threaded module") == kOk &&
         started.notifier.Register() == kOk &&
         started.worker.Start([&] { (void)qx::WaitFor(started.worker.StopEvent()); });
}
