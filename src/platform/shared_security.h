// The security of the kernel objects that processes share: every user may wait on, signal and map
// them, and nobody is granted more. Build one on the stack for each object to be created.
#pragma once

#include <cstdint>

#include "platform/os_info.h"
#include "platform/windows.h"

namespace qx {

// All that is asked for when an existing object is opened.
inline constexpr DWORD kMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
inline constexpr DWORD kEventRights = SYNCHRONIZE | EVENT_MODIFY_STATE;
inline constexpr DWORD kMappingRights = FILE_MAP_READ | FILE_MAP_WRITE;

class SharedSecurity {
 public:
  // The low label lets sandboxed processes write to the object too.
  enum class Label : uint8_t { kLowIntegrity, kNone };

  explicit SharedSecurity(OsInfo os = OsInfo::Current(), Label label = Label::kLowIntegrity);
  SharedSecurity(const SharedSecurity&) = delete;
  SharedSecurity& operator=(const SharedSecurity&) = delete;

  // Valid while this object lives. Null, which asks for default security, where Windows has none.
  [[nodiscard]] SECURITY_ATTRIBUTES* Attributes() {
    return attributes_.nLength != 0 ? &attributes_ : nullptr;
  }

 private:
  // An access control list with one entry. Both kinds of entry used here have this layout.
  struct SingleEntryAcl {
    ACL header;
    ACE_HEADER entry;
    ACCESS_MASK mask;
    SID sid;
  };

  static SingleEntryAcl MakeAcl(BYTE entry_type, ACCESS_MASK mask, const SID& sid);

  SingleEntryAcl dacl_{};
  SingleEntryAcl sacl_{};
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace qx
