#include "ui/language_texts.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace qx {
namespace {

// Where the folder or the name is not known, the file is looked for beside the host program and
// named after it: the program C:\app\host.exe gives the folder C:\app and the name "host". False
// when the program's path has no folder in it.
bool NameAfterHost(LanguageSettings& settings) {
  std::array<char, MAX_PATH> buffer{};
  const DWORD length = GetModuleFileNameA(nullptr, buffer.data(), buffer.size());
  const std::string_view path(buffer.data(), length < buffer.size() ? length : 0);
  const size_t backslash = path.rfind('\\');
  if (backslash == std::string_view::npos) return false;
  const std::string_view file = path.substr(backslash + 1);
  settings.directory = path.substr(0, backslash);
  settings.base_name = file.substr(0, file.rfind('.'));
  return true;
}

}  // namespace

std::optional<std::string> LanguageTexts::GetTextById(int id) {
  EnsureLoaded();
  if (strings_ == nullptr) return std::nullopt;
  const std::string_view text = strings_->Get(std::to_string(id));
  if (text == IniSection::kMissing) return std::nullopt;
  return std::string(text);
}

std::string LanguageTexts::GetLanguageText(UiText text) {
  return GetTextById(text.id).value_or(text.built_in);
}

void LanguageTexts::EnsureLoaded() {
  const CriticalSectionGuard guard(load_lock_);
  if (std::exchange(load_attempted_, true)) return;

  LanguageSettings settings = settings_;
  if ((settings.directory.empty() || settings.base_name.empty()) && !NameAfterHost(settings))
    return;
  std::string path = settings.directory;
  if (!path.ends_with('\\')) path += '\\';
  path += settings.base_name + '_' + std::to_string(settings.language_id) + ".lng";
  if (file_.Load(path)) strings_ = ParseSettings();
}

// The strings of a file that says what language and code page it is in; null for any other.
const IniSection* LanguageTexts::ParseSettings() const {
  const IniSection* settings = file_.FindSection("settings");
  if (settings == nullptr || settings->Get("Language") == IniSection::kMissing) return nullptr;
  const std::string code_page(settings->Get("CodePage"));
  if (code_page == IniSection::kMissing || std::strtol(code_page.c_str(), nullptr, 10) == -1) {
    return nullptr;
  }
  return file_.FindSection("strings");
}

}  // namespace qx
