// The names by which CryptoAPI callers ask for key containers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx {

struct ContainerPath {
  std::string reader;     // Empty for any reader.
  std::string container;  // Empty for the default container.
};

// Takes "container", "\\.\reader" or "\\.\reader\container" apart. Nothing when a backslash would
// be left in either name.
[[nodiscard]] std::optional<ContainerPath> SplitContainerName(std::string_view full_name);

// The text of a fresh GUID.
[[nodiscard]] std::string GenerateContainerName();

}  // namespace qx
