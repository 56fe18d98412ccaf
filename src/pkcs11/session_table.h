// The PKCS#11 sessions of this process, by handle.
//
// The table locks itself, and never while it calls into a slot. Whoever opens or closes a session
// holds the mutex of its slot.
#pragma once

#include <map>
#include <memory>

#include "pkcs11/session.h"
#include "platform/critical_section.h"

namespace qx {

// A session of C_OpenSession. A call that has found it keeps it alive, so it can outlive its handle.
class ApiSession final : public Session {
 public:
  using Session::Session;

  // The caller of both holds the slot's mutex.
  [[nodiscard]] bool IsClosed() const { return closed_; }
  void Close();

 private:
  bool closed_ = false;
};

class SessionTable {
 public:
  explicit SessionTable(const SlotManager& slots) : slots_(slots) {}

  [[nodiscard]] CK_RV OpenSession(const Slot& slot, CK_FLAGS flags, CK_SESSION_HANDLE& handle);
  // A slot that is left without sessions is logged out.
  void CloseSession(Slot& slot, CK_SESSION_HANDLE handle);
  void CloseAllSessions(Slot& slot);

  // Null for an unknown handle.
  [[nodiscard]] std::shared_ptr<ApiSession> FindByHandle(CK_SESSION_HANDLE handle) const;
  [[nodiscard]] size_t CountSessions(CK_SLOT_ID slot) const;
  [[nodiscard]] size_t CountRwSessions(CK_SLOT_ID slot) const;

 private:
  using SessionMap = std::map<CK_SESSION_HANDLE, std::shared_ptr<ApiSession>>;

  [[nodiscard]] SessionMap SessionsOf(CK_SLOT_ID slot) const;
  void Remove(ApiSession& session);

  const SlotManager& slots_;
  mutable CriticalSection lock_;
  SessionMap sessions_;
};

}  // namespace qx
