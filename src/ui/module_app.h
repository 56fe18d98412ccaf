// What the user interface keeps for as long as the DLL is loaded. The DLL's entry point begins and
// ends it, under the loader lock; in between it is only read.
#pragma once

#include <optional>

#include "platform/windows.h"
#include "ui/language_texts.h"

namespace qx {

class ModuleApp {
 public:
  // False when there is no memory.
  [[nodiscard]] bool InitInstance(HINSTANCE module) noexcept;
  void ExitInstance() { texts_.reset(); }

  // Where the dialog templates and icons are.
  [[nodiscard]] HINSTANCE Module() const { return module_; }
  [[nodiscard]] LanguageTexts& GetLanguageTexts() { return texts_.value(); }

 private:
  HINSTANCE module_ = nullptr;
  std::optional<LanguageTexts> texts_;
};

[[nodiscard]] ModuleApp& GetModuleApp();

}  // namespace qx
