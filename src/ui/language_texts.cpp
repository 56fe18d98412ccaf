#include "ui/language_texts.h"

#include <cstdlib>
#include <utility>

namespace qx {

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
  if (std::exchange(load_attempted_, true) || settings_.directory.empty()) return;

  std::string path = settings_.directory;
  if (!path.ends_with('\\')) path += '\\';
  path += settings_.base_name + '_' + std::to_string(settings_.language_id) + ".lng";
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
