/*
 * Keeps the open sessions in a map by handle and hands them out as shared pointers, so a session
 * outlasts its removal while a caller still uses it. The counts and CloseAllSessions work on a
 * copy made under the lock, which leaves the lock free while a slot is called.
 */
#include "pkcs11/session_table.h"

#include <algorithm>
#include <new>

namespace qx {

CK_RV SessionTable::OpenSession(const Slot& slot, CK_FLAGS flags, CK_SESSION_HANDLE& handle) {
  try {
    auto session = std::make_shared<ApiSession>(slots_, slot.Id(), (flags & CKF_RW_SESSION) != 0);
    const CriticalSectionGuard guard(lock_);
    sessions_.emplace(session->GetHandle(), session);
    handle = session->GetHandle();
    return CKR_OK;
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
}

void SessionTable::CloseSession(Slot& slot, ApiSession& session) {
  session.MarkClosed();
  slot.DestroySessionObjects(session.GetHandle());
  {
    const CriticalSectionGuard guard(lock_);
    sessions_.erase(session.GetHandle());
  }
  // The erase has to come first, or the last session would count itself and the slot would stay
  // logged in.
  if (CountSessions(slot.Id()) == 0) slot.Logout();
}

void SessionTable::CloseAllSessions(Slot& slot) {
  // CloseSession erases from the map, which is harmless to this loop because it walks the copy,
  // whose pointers also keep each session alive.
  for (const auto& session : SessionsOf(slot.Id())) CloseSession(slot, *session);
  slot.Logout();  // The provider may have logged in without any session.
}

std::shared_ptr<ApiSession> SessionTable::FindByHandle(CK_SESSION_HANDLE handle) const {
  const CriticalSectionGuard guard(lock_);
  const auto found = sessions_.find(handle);
  return found == sessions_.end() ? nullptr : found->second;
}

size_t SessionTable::CountSessions(CK_SLOT_ID slot) const { return SessionsOf(slot).size(); }

size_t SessionTable::CountRwSessions(CK_SLOT_ID slot) const {
  return static_cast<size_t>(std::ranges::count_if(SessionsOf(slot), &Session::IsReadWrite));
}

std::vector<std::shared_ptr<ApiSession>> SessionTable::SessionsOf(CK_SLOT_ID slot) const {
  std::vector<std::shared_ptr<ApiSession>> found;
  const CriticalSectionGuard guard(lock_);
  for (const auto& [handle, session] : sessions_) {
    if (session->SlotId() == slot) found.push_back(session);
  }
  return found;
}

}  // namespace qx
