// Where the language file is, according to the registry.
#pragma once

#include "platform/windows.h"
#include "ui/language_texts.h"

namespace qx {

// Without a setting: the user's language, and the folder that `module` was loaded from.
[[nodiscard]] LanguageSettings LoadStartupSettings(HMODULE module);

}  // namespace qx
