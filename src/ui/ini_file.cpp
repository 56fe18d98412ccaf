#include "ui/ini_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>

namespace qx {
namespace {

enum class IniLineKind { kSectionHeader = 1, kKeyValue = 2, kComment = 3, kNoEqualsSign = 4 };

struct IniLine {
  IniLineKind kind;
  std::string_view name = {};
  std::string value = {};
};

struct Replacement {
  std::string_view from;
  std::string_view to;
};

// The byte 01 shields a doubled backslash while the escape that it precedes is replaced.
constexpr auto kUnescapeSteps = std::to_array<Replacement>({
    {R"(\\r)", "\x01"},
    {R"(\r)", "\r"},
    {"\x01", R"(\\r)"},
    {R"(\\n)", "\x01"},
    {R"(\n)", "\n"},
    {"\x01", R"(\\n)"},
    {R"(\\t)", "\x01"},
    {R"(\t)", "\t"},
    {"\x01", R"(\\t)"},
    {R"(\\)", R"(\)"},
});

constexpr std::string_view kBlanks = " \t";

enum TrimEnds : unsigned { kTrimLeft = 1, kTrimRight = 2, kTrimBoth = kTrimLeft | kTrimRight };

// Text that is all blanks stays as it is.
std::string_view TrimText(std::string_view text, unsigned ends) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return text;
  if ((ends & kTrimLeft) != 0) text.remove_prefix(first);
  if ((ends & kTrimRight) != 0) text = text.substr(0, text.find_last_not_of(kBlanks) + 1);
  return text;
}

// Goes on until none is left, so also replaces an occurrence that a replacement has formed.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at -= std::min(at, from.size() - 1);
  }
}

// Nothing for a section header without its closing bracket.
std::optional<IniLine> TokenizeIniLine(std::string_view line) {
  line = TrimText(line, kTrimLeft);
  if (line.starts_with(';') || line.starts_with('#')) return IniLine{IniLineKind::kComment};
  if (line.starts_with('[')) {
    const size_t close = line.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    return IniLine{IniLineKind::kSectionHeader, line.substr(1, close - 1)};
  }

  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return IniLine{IniLineKind::kNoEqualsSign};
  std::string value(line.substr(equals + 1));
  for (const auto& [from, to] : kUnescapeSteps) ReplaceAll(value, from, to);
  return IniLine{IniLineKind::kKeyValue, TrimText(line.substr(0, equals), kTrimBoth),
                 std::move(value)};
}

}  // namespace

bool IniSection::Set(std::string_view key, std::string value) {
  return values_.emplace(key, std::move(value)).second;
}

std::string_view IniSection::Get(std::string_view key) const {
  const auto found = values_.find(key);
  return found == values_.end() ? kMissing : found->second;
}

bool IniFile::Load(const std::string& path) {
  // Text mode turns CR LF into LF.
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
  if (!file) return false;

  std::string text;
  std::array<char, 4096> buffer{};
  while (const size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get())) {
    text.append(buffer.data(), count);
  }
  return Parse(text);
}

bool IniFile::Parse(std::string_view text) {
  Clear();
  IniSection* current = nullptr;
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    if (!ParseLine(line, current)) return false;
    text.remove_prefix(std::min(text.size(), line.size() + 1));
  }
  return true;
}

void IniFile::Clear() { sections_.clear(); }

const IniSection* IniFile::FindSection(std::string_view name) const {
  const auto found = sections_.find(name);
  return found == sections_.end() ? nullptr : &found->second;
}

bool IniFile::ParseLine(std::string_view line, IniSection*& current) {
  std::optional<IniLine> token = TokenizeIniLine(line);
  if (!token) return false;
  switch (token->kind) {
    case IniLineKind::kSectionHeader:
      current = AddSection(token->name);
      return current != nullptr;
    case IniLineKind::kKeyValue:
      return current != nullptr && current->Set(token->name, std::move(token->value));
    default:
      return true;
  }
}

IniSection* IniFile::AddSection(std::string_view name) {
  return name.empty() ? nullptr : &sections_[std::string(name)];
}

}  // namespace qx
