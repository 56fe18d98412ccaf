// The input is a language file.
#include "fuzz/fuzzer.h"
#include "ui/ini_file.h"

namespace qx::fuzz {
namespace {

// Any line can be a value. Unless it holds an escape, it comes back as it is.
void CheckAsValue(const std::string& line) {
  IniFile file;
  REQUIRE(file.Parse("[strings]\n 1 =" + line + "\n2=next"));
  const IniSection& strings = *file.FindSection("strings");
  const bool is_plain = line.find_first_of("\\\x01") == std::string::npos;
  REQUIRE(is_plain ? strings.Get("1") == line : strings.Get("1").size() <= 2 * line.size());
  REQUIRE(strings.Get("2") == "next");
}

}  // namespace

void Fuzz(ByteView input) {
  const std::string text(AsText(input));
  IniFile file;
  const bool is_sound = file.Parse(AsText(input));

  // What follows a sound text is read, and what follows a bad line is not. No input is long enough
  // to hold a section of this name, and nothing is left of it after the next parse.
  const std::string name(text.size() + 1, 'x');
  REQUIRE(file.Parse(text + "\n[" + name + "]\nkey=value") == is_sound);
  const IniSection* last = file.FindSection(name);
  REQUIRE(is_sound ? last != nullptr && last->Get("key") == "value" : last == nullptr);
  REQUIRE(file.Parse("") && file.FindSection(name) == nullptr);

  CheckAsValue(text.substr(0, text.find('\n')));
}

}  // namespace qx::fuzz
