/*
 * Collects the language settings from the registry and fills the gaps from the system. An
 * unreadable value and a missing one both come back as an empty string, so one test per setting
 * covers them.
 */
#include "ui/startup_settings.h"

#include <array>
#include <cstdlib>

#include "platform/bytes.h"
#include "platform/edition_profile.h"
#include "platform/scope_exit.h"

namespace qx {
namespace {

// Empty when the value is missing or too long. The registry does not promise a terminator.
std::string ReadSetting(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEdition.registry_key, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  const ScopeExit close([key] { RegCloseKey(key); });

  std::array<uint8_t, MAX_PATH> value{};
  DWORD size = value.size();
  if (RegQueryValueExA(key, name, nullptr, nullptr, value.data(), &size) != ERROR_SUCCESS)
    return {};
  return std::string(TextUpToNul(value));
}

// Empty when it cannot be told.
std::string FolderOf(HMODULE module) {
  std::array<char, MAX_PATH> buffer{};
  const DWORD length = GetModuleFileNameA(module, buffer.data(), buffer.size());
  // A path that does not fit is cut and reported with the full buffer size.
  if (length == buffer.size()) return {};
  const std::string_view path(buffer.data(), length);
  // Keeps the trailing backslash: "C:\App\x.dll" gives "C:\App\". Without any backslash, npos + 1
  // wraps to 0 and the result is empty.
  return std::string(path.substr(0, path.rfind('\\') + 1));
}

}  // namespace

LanguageSettings LoadStartupSettings(HMODULE module) {
  LanguageSettings settings = {
      .directory = ReadSetting("Path"),
      .base_name = kEdition.language_base_name,
      .language_id = std::strtoul(ReadSetting("LanguageId").c_str(), nullptr, 10),
  };
  if (settings.directory.empty()) settings.directory = FolderOf(module);
  // strtoul also gives 0 for empty or non-numeric text.
  if (settings.language_id == 0) settings.language_id = GetUserDefaultLangID();
  return settings;
}

}  // namespace qx
