#include "platform/named_event.h"

#include "platform/os_info.h"
#include "platform/shared_security.h"

namespace qx {

UniqueHandle CreateNamedEvent(std::string_view name) {
  if (name.empty()) return {};
  SharedSecurity security;
  UniqueHandle event(CreateEventA(security.Attributes(), FALSE, FALSE, ObjectName(name).c_str()));
  if (event) return event;
  // Creating asks for all rights, which an existing event grants to nobody.
  return OpenNamedEvent(name);
}

UniqueHandle OpenNamedEvent(std::string_view name) {
  if (name.empty()) return {};
  return UniqueHandle(OpenEventA(kEventRights, FALSE, ObjectName(name).c_str()));
}

}  // namespace qx
