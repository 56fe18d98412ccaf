// The stripped DLL from the zip, which package_test.sh has put beside this program.

#include <array>
#include <string>

#include "platform/edition_profile.h"
#include "support/pkcs11_test.h"
#include "ui/resources/resource_ids.h"

namespace qx::test {
namespace {

// A null module stands for the running program itself.
std::string PathOf(HMODULE module) {
  std::array<char, MAX_PATH> path{};
  GetModuleFileNameA(module, path.data(), path.size());
  return path.data();
}

class PackagedDll : public Pkcs11Test {
 protected:
  void SetUp() override {
    Pkcs11Test::SetUp();
    const std::string program = PathOf(nullptr);
    ASSERT_EQ(PathOf(module_), program.substr(0, program.rfind('\\') + 1) + kModuleName);
  }

  // This looks up a module that is already loaded and takes no reference to it. If none is loaded
  // the handle is null, PathOf gives the program's path and SetUp fails.
  HMODULE module_ = GetModuleHandleA(kModuleName);
};

TEST_F(PackagedDll, CatchesItsOwnExceptionAndStillSigns) {
  Login();
  const KeyPair pair = ImportKeyPair();
  EXPECT_EQ(ProvokeException(), CKR_GENERAL_ERROR);
  EXPECT_TRUE(SignsAs(pair.private_key, TestKey()));
}

TEST_F(PackagedDll, HasItsDialogsAndIcons) {
  for (const int id : {IDD_TOKEN_SELECT, IDD_PIN_VERIFY}) {
    EXPECT_NE(FindResourceA(module_, MAKEINTRESOURCEA(id), RT_DIALOG), nullptr) << id;
  }
  for (const int id : {IDI_TOKEN, IDI_PADLOCK}) {
    EXPECT_NE(LoadIconA(module_, MAKEINTRESOURCEA(id)), nullptr) << id;
  }
}

TEST_F(PackagedDll, VersionResourceAgreesWithTheModule) {
  const std::string path = PathOf(module_);
  Bytes resource(GetFileVersionInfoSizeA(path.c_str(), nullptr));
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, resource.size(), resource.data()));
  // The pointers returned lead into the resource buffer, which therefore has to outlive them. A
  // missing entry gives null.
  const auto query = [&](const std::string& name) {
    void* value = nullptr;
    UINT size = 0;
    return VerQueryValueA(resource.data(), name.c_str(), &value, &size) ? value : nullptr;
  };
  const auto text = [&](const std::string& name) {
    // The block name is the language 0409, US English, followed by the code page 04B0, Unicode.
    return static_cast<const char*>(query(R"(\StringFileInfo\040904B0\)" + name));
  };

  CK_INFO info{};
  ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
  const auto [major, minor] = info.libraryVersion;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(query("\\"));
  ASSERT_NE(fixed, nullptr);
  // The major number is in the high word: version 1.2 would be 0x00010002.
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(major << 16 | minor));
  EXPECT_STREQ(text("FileVersion"), (std::to_string(major) + '.' + std::to_string(minor)).c_str());
  EXPECT_STREQ(text("CompanyName"), kEdition.manufacturer);
  EXPECT_STREQ(text("ProductName"), kEdition.provider_name);
}

}  // namespace
}  // namespace qx::test
