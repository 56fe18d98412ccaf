// The PKCS#11 sessions of this process, by handle.
//
// The table locks itself, and never while it calls into a slot. Whoever opens or closes a session
// holds the mutex of its slot.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "pkcs11/session.h"
#include "platform/critical_section.h"

namespace qx {

// A session of C_OpenSession. A call that has found it keeps it alive, even beyond its closing.
class ApiSession final : public Session {
 public:
  using Session::Session;

  // The caller of both holds the slot's mutex.
  [[nodiscard]] bool IsClosed() const { return closed_; }
  void MarkClosed() { closed_ = true; }

 private:
  bool closed_ = false;
};

class SessionTable {
 public:
  explicit SessionTable(const SlotManager& slots) : slots_(slots) {}

  [[nodiscard]] CK_RV OpenSession(const Slot& slot, CK_FLAGS flags, CK_SESSION_HANDLE& handle);
  // Session objects go with their session, and a slot that is left without sessions is logged out.
  // The caller keeps `session` alive.
  void CloseSession(Slot& slot, ApiSession& session);
  void CloseAllSessions(Slot& slot);

  // Null for an unknown handle.
  [[nodiscard]] std::shared_ptr<ApiSession> FindByHandle(CK_SESSION_HANDLE handle) const;
  [[nodiscard]] size_t CountSessions(CK_SLOT_ID slot) const;
  [[nodiscard]] size_t CountRwSessions(CK_SLOT_ID slot) const;

 private:
  [[nodiscard]] std::vector<std::shared_ptr<ApiSession>> SessionsOf(CK_SLOT_ID slot) const;

  const SlotManager& slots_;
  mutable CriticalSection lock_;
  std::map<CK_SESSION_HANDLE, std::shared_ptr<ApiSession>> sessions_;
};

}  // namespace qx
