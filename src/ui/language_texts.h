// The texts of the dialogs in the configured language. Any thread may ask; no lock is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/critical_section.h"
#include "ui/ini_file.h"

namespace qx {

// A text that is not in a dialog template: its key in the language file, and its built-in form.
struct UiText {
  int id;
  const char* built_in;
};

struct LanguageSettings {
  std::string directory;
  std::string base_name;
  uint32_t language_id = 0;
};

class LanguageTexts {
 public:
  // The file is read at the first lookup and never again. One that cannot be used counts as empty.
  explicit LanguageTexts(LanguageSettings settings) : settings_(std::move(settings)) {}

  // Nothing when the file has no such text.
  [[nodiscard]] std::optional<std::string> GetTextById(int id);
  [[nodiscard]] std::string GetLanguageText(UiText text);

 private:
  void EnsureLoaded();
  [[nodiscard]] const IniSection* ParseSettings() const;

  const LanguageSettings settings_;
  CriticalSection load_lock_;
  bool load_attempted_ = false;
  IniFile file_;
  const IniSection* strings_ = nullptr;  // Null unless the file was accepted.
};

}  // namespace qx
