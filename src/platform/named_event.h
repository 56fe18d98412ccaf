// Auto-reset events that every process can find by name. Names are given without the prefix of
// OsInfo. An empty name, like any failure, gives no handle.
#pragma once

#include <string_view>

#include "platform/unique_handle.h"

namespace qx {

// A new event is not signalled. One that exists already is opened and keeps its state.
[[nodiscard]] UniqueHandle CreateNamedEvent(std::string_view name);

[[nodiscard]] UniqueHandle OpenNamedEvent(std::string_view name);

}  // namespace qx
