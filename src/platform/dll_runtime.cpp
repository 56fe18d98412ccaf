// Makes the statically linked C++ runtime fit for a DLL that is loaded and unloaded all day. Left
// to itself it leaks two handles and 19 KB with every load.
//
// The handles belong to winpthreads, from which the runtime takes a few locks for unwinding and for
// local statics. Defining those functions here, with no state outside the caller's own word, keeps
// that library out of the DLL. If the linker reports one of them as defined twice, some code has
// pulled it back in, through std::thread or the like: use the platform classes there.

#include "platform/dll_runtime.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "platform/windows.h"

// Frees the runtime's reserve of memory for exceptions. No header declares it.
void FreeExceptionReserve() noexcept asm("__ZN9__gnu_cxx9__freeresEv");

namespace {

// Every initial value of a mutex is negative.
constexpr pthread_mutex_t kUnlocked = PTHREAD_MUTEX_INITIALIZER;
constexpr pthread_mutex_t kLocked = 1;

constexpr pthread_once_t kRunning = 1;
constexpr pthread_once_t kDone = 2;

// These locks are held for moments and hardly ever contended, so waiting for one is polling.
void Pause() { Sleep(1); }

// The runtime has one thread-local key. Under it, a thread that has thrown keeps a small record.
struct RuntimeResources {
  ~RuntimeResources() {
    FreeExceptionReserve();
    FreeRecordOfThisThread();
    if (key != TLS_OUT_OF_INDEXES) TlsFree(key);
  }

  void FreeRecordOfThisThread() const {
    if (key == TLS_OUT_OF_INDEXES) return;
    if (void* record = TlsGetValue(key)) free_record(record);
    TlsSetValue(key, nullptr);
  }

  DWORD key = TLS_OUT_OF_INDEXES;
  void (*free_record)(void*) = nullptr;
};

// Made before every other static object, and so destroyed after them.
[[gnu::init_priority(101)]] RuntimeResources resources;

}  // namespace

void qx::ReleaseRuntimeThread() { resources.FreeRecordOfThisThread(); }

// NOLINTBEGIN(cert-fio38-c): a mutex is opaque to its users, but this is its implementation.
extern "C" {

int pthread_once(pthread_once_t* once, void (*function)()) {
  const std::atomic_ref state(*once);
  if (pthread_once_t fresh = PTHREAD_ONCE_INIT; state.compare_exchange_strong(fresh, kRunning)) {
    function();
    state = kDone;
  }
  while (state != kDone) Pause();
  return 0;
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* /*attributes*/) {
  *mutex = kUnlocked;
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* /*mutex*/) { return 0; }

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  while (std::atomic_ref(*mutex).exchange(kLocked) == kLocked) Pause();
  return 0;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  std::atomic_ref(*mutex).store(kUnlocked);
  return 0;
}

// A wait may end for no reason, and its caller then looks again.
int pthread_cond_wait(pthread_cond_t* /*condition*/, pthread_mutex_t* mutex) {
  pthread_mutex_unlock(mutex);
  Pause();
  return pthread_mutex_lock(mutex);
}

int pthread_cond_broadcast(pthread_cond_t* /*condition*/) { return 0; }

int pthread_key_create(pthread_key_t* key, void (*free_record)(void*)) {
  if (resources.key != TLS_OUT_OF_INDEXES) return EAGAIN;
  *key = resources.key = TlsAlloc();
  resources.free_record = free_record;
  return resources.key != TLS_OUT_OF_INDEXES ? 0 : EAGAIN;
}

void* pthread_getspecific(pthread_key_t key) {
  const DWORD last_error = GetLastError();  // It is part of the provider's answers.
  void* record = TlsGetValue(key);
  SetLastError(last_error);
  return record;
}

int pthread_setspecific(pthread_key_t key, const void* record) {
  return TlsSetValue(key, const_cast<void*>(record)) != FALSE ? 0 : EINVAL;
}

}  // extern "C"
// NOLINTEND(cert-fio38-c)
