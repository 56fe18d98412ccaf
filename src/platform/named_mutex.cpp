#include "platform/named_mutex.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/os_info.h"
#include "platform/shared_security.h"

namespace qx {
namespace {

// A mutex can appear between our attempts to open and to create it, and go again before the next.
constexpr int kOpenOrCreateRounds = 100;

constexpr size_t kMaxDevicePathInName = 256;

}  // namespace

PlatformResult NamedMutex::Open(std::string_view name) {
  if (!handle_) handle_ = UniqueHandle(OpenMutexA(kMutexRights, FALSE, ObjectName(name).c_str()));
  return handle_ ? PlatformResult::kOk : PlatformResult::kNotFound;
}

PlatformResult NamedMutex::Create(std::string_view name) {
  if (handle_) return PlatformResult::kAlreadyExists;
  SharedSecurity security;
  const std::string full_name = ObjectName(name);
  UniqueHandle mutex(CreateMutexA(security.Attributes(), FALSE, full_name.c_str()));
  // Creating asks for all rights, which an existing mutex grants to nobody.
  if (GetLastError() == (mutex ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED)) {
    return PlatformResult::kAlreadyExists;
  }
  handle_ = std::move(mutex);
  return handle_ ? PlatformResult::kOk : PlatformResult::kFailed;
}

PlatformResult NamedMutex::OpenOrCreate(std::string_view name) {
  for (int round = 0; round < kOpenOrCreateRounds; ++round) {
    if (Open(name) == PlatformResult::kOk) return PlatformResult::kOk;
    const PlatformResult created = Create(name);
    if (created != PlatformResult::kAlreadyExists) return created;
  }
  return PlatformResult::kFailed;
}

void NamedMutex::Adopt(UniqueHandle mutex) {
  Close();
  handle_ = std::move(mutex);
}

void NamedMutex::Close() {
  while (IsHeldByThisThread()) Unlock();
  owner_ = 0;
  handle_.Reset();
}

PlatformResult NamedMutex::Lock(WaitLimit limit) {
  bool abandoned = false;
  return Lock(limit, abandoned);
}

PlatformResult NamedMutex::Lock(WaitLimit limit, bool& abandoned) {
  const PlatformResult result = WaitFor(handle_.Get(), limit, abandoned);
  if (result != PlatformResult::kOk) return result;
  // Another thread's count can only have been left by one that died. So can our own: the system
  // gives a dead thread's id to a new one, and the mutex then comes to us abandoned.
  holds_ = IsHeldByThisThread() && !abandoned ? holds_ + 1 : 1;
  owner_ = GetCurrentThreadId();
  return PlatformResult::kOk;
}

void NamedMutex::Unlock() {
  if (!IsHeldByThisThread()) return;
  if (--holds_ == 0) owner_ = 0;
  ReleaseMutex(handle_.Get());
}

UniqueHandle CreateDeviceMutex(std::string_view device_path) {
  std::string flat_path(device_path.substr(0, kMaxDevicePathInName));
  std::ranges::replace(flat_path, '\\', 'R');
  // With its prefix the name can be longer than the ANSI functions take. Device paths are ASCII.
  const std::string narrow_name = ObjectName(flat_path);
  const std::wstring name(narrow_name.begin(), narrow_name.end());

  SharedSecurity security(OsInfo::Current(), SharedSecurity::Label::kNone);
  for (int round = 0; round < kOpenOrCreateRounds; ++round) {
    UniqueHandle mutex(CreateMutexW(security.Attributes(), FALSE, name.c_str()));
    if (mutex || GetLastError() != ERROR_ACCESS_DENIED) return mutex;
    mutex = UniqueHandle(OpenMutexW(kMutexRights, FALSE, name.c_str()));
    if (mutex) return mutex;
  }
  return {};
}

}  // namespace qx
