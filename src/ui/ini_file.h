// The syntax of the language files. All text is bytes: nothing is converted, and case matters.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qx {

class IniSection {
 public:
  // What Get answers for a key that is not there, as opposed to one with an empty value.
  static constexpr std::string_view kMissing = "DEFAULT_0C6B3E9D27A14F58B3D190E6A74C52BE";

  // False when the key is there already.
  [[nodiscard]] bool Set(std::string_view key, std::string value);
  [[nodiscard]] std::string_view Get(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

class IniFile {
 public:
  // A file that cannot be opened leaves the contents as they were.
  [[nodiscard]] bool Load(const std::string& path);
  // Replaces the contents. Stops at the first bad line, keeping what came before it.
  [[nodiscard]] bool Parse(std::string_view text);

  void Clear();

  // Null when there is none.
  [[nodiscard]] const IniSection* FindSection(std::string_view name) const;

 private:
  [[nodiscard]] bool ParseLine(std::string_view line, IniSection*& current);
  [[nodiscard]] IniSection* AddSection(std::string_view name);

  std::map<std::string, IniSection, std::less<>> sections_;
};

}  // namespace qx
