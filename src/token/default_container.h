// The container that the provider uses when none is named: the one whose certificate is the best
// fit for logging on to this machine. The caller holds the slot's mutex.
#pragma once

#include <string>

#include "token/objects/container_object.h"

namespace qx {

// The computer's DNS domain; empty when it has none.
[[nodiscard]] std::wstring MachineDomain();

// In order of preference: a logon certificate for a name in `domain`, the newest logon certificate,
// the newest other certificate, the first name. Null only for an empty list.
[[nodiscard]] std::shared_ptr<ContainerObject> ChooseDefaultContainer(
    const ContainerList& containers, const std::wstring& domain);

}  // namespace qx
