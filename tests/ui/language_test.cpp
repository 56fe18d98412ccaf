#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "platform/edition_profile.h"
#include "ui/ini_file.h"
#include "ui/startup_settings.h"

namespace qx {
namespace {

TEST(Language, IniLinesAreCutTrimmedAndUnescaped) {
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {"k=v", "v"},
      {" \tk \t= v=w ", " v=w "},
      {"k=", ""},
      {"K=v", IniSection::kMissing},
      {" ;k=v\n#k=v\n  \n\nk", IniSection::kMissing},
      {"[ s ]\nk=v", IniSection::kMissing},
      {"[t]\n[s] ; again\nk=v", "v"},
      {R"(k=a\r\n\tb)", "a\r\n\tb"},
      {R"(k=C:\\new\\temp\\readme\\x)", R"(C:\new\temp\readme\x)"},
      {R"(k=a\\\\\b)", R"(a\b)"},
      {"k=\x01", R"(\r)"},
  };
  for (const auto& [lines, value] : cases) {
    IniFile file;
    ASSERT_TRUE(file.Parse(std::string("[s]\n") + lines)) << lines;
    EXPECT_EQ(file.FindSection("s")->Get("k"), value) << lines;
  }
}

TEST(Language, MalformedIniTextIsRefused) {
  for (const char* text : {"k=v", "[s", "[]", "[s]\nk=1\nk=2", "[s]\nk=1\n[t]\n[s]\nk=2"}) {
    EXPECT_FALSE(IniFile().Parse(text)) << text;
  }
}

void WriteLanguageFile(std::string_view text) {
  std::filesystem::create_directory("lang");
  std::ofstream("lang/name_2052.lng", std::ios::binary) << text;
}

TEST(Language, OnlyACompleteFileReplacesTheBuiltInTexts) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[settings]\r\nCodePage=936\r\nLanguage=\r\n[strings]\r\n-1=file\r\n", "file"},
      {"[settings]\nCodePage=936\nLanguage=x\n[strings]\n-1=", ""},
      {"[settings]\nCodePage=936\nLanguage=x\n[strings]\n1=file", "built in"},
      {"[settings]\nCodePage=936\n[strings]\n-1=file", "built in"},
      {"[settings]\nLanguage=x\n[strings]\n-1=file", "built in"},
      {"[settings]\nCodePage=-1\nLanguage=x\n[strings]\n-1=file", "built in"},
      {"[strings]\n-1=file", "built in"},
      {"[settings]\nCodePage=936\nLanguage=x\n[strings]\n-1=file\n[", "built in"},
  };
  for (const auto& [contents, text] : cases) {
    WriteLanguageFile(contents);
    LanguageTexts texts({.directory = ".", .base_name = "lang\\name", .language_id = 2052});
    EXPECT_EQ(texts.GetLanguageText({-1, "built in"}), text) << contents;

    WriteLanguageFile("[settings]\nCodePage=1\nLanguage=x\n[strings]\n-1=read again");
    EXPECT_EQ(texts.GetLanguageText({-1, "built in"}), text) << contents;
  }
}

TEST(Language, WithoutAFolderTheFileIsNamedAfterTheHostProgram) {
  std::array<char, MAX_PATH> program{};
  ASSERT_GT(GetModuleFileNameA(nullptr, program.data(), program.size()), 0U);
  std::filesystem::path file(program.data());
  file.replace_filename("language_test_2052.lng");
  std::ofstream(file) << "[settings]\nCodePage=1\nLanguage=x\n[strings]\n-1=beside the program";

  for (const LanguageSettings& settings :
       {LanguageSettings{.base_name = "lang\\name", .language_id = 2052},
        LanguageSettings{.directory = ".", .language_id = 2052}}) {
    LanguageTexts texts(settings);
    EXPECT_EQ(texts.GetLanguageText({-1, "built in"}), "beside the program");
  }
  std::filesystem::remove(file);
}

// Without a terminator, which the registry allows.
void SetSetting(const char* name, std::string_view value) {
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, kEdition.registry_key, name, REG_BINARY,
                            value.data(), value.size()),
            ERROR_SUCCESS);
}

TEST(Language, SettingsComeFromTheRegistryOrTheirDefaults) {
  const auto expect_defaults = [] {
    const LanguageSettings settings = LoadStartupSettings(nullptr);
    EXPECT_EQ(settings.language_id, GetUserDefaultLangID());
    EXPECT_TRUE(std::filesystem::exists(settings.directory + "language_test.exe"));
  };
  expect_defaults();

  SetSetting("LanguageId", "2052");
  SetSetting("Path", std::string(260, 'p'));
  EXPECT_EQ(LoadStartupSettings(nullptr).language_id, 2052U);
  EXPECT_EQ(LoadStartupSettings(nullptr).directory, std::string(260, 'p'));

  SetSetting("LanguageId", "English");
  SetSetting("Path", std::string(261, 'p'));
  expect_defaults();
}

}  // namespace
}  // namespace qx
