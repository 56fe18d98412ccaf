#include "platform/os_info.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/bytes.h"
#include "platform/sddl.h"
#include "platform/shared_security.h"
#include "platform/system_library.h"
#include "platform/terminal_services.h"

namespace qx {
namespace {

struct Version {
  DWORD platform;
  DWORD major;
  DWORD minor;
  std::string_view service_pack;
};

constexpr Version kWindows98 = {1, 4, 10};
constexpr Version kWindowsXp = {2, 5, 1};
constexpr Version kVista = {2, 6, 0};

OsInfo SystemOf(const Version& version, bool remote = false) {
  OSVERSIONINFOA record = {sizeof record, version.major, version.minor, 0, version.platform};
  std::ranges::copy(version.service_pack, std::begin(record.szCSDVersion));
  return {record, remote};
}

// The bytes of the DACL and of the SACL.
std::string DescribeAcls(PSECURITY_DESCRIPTOR descriptor) {
  std::string text;
  for (const auto get : {GetSecurityDescriptorDacl, GetSecurityDescriptorSacl}) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ACL* acl = nullptr;
    EXPECT_TRUE(get(descriptor, &present, &acl, &defaulted));
    text += present != FALSE ? BytesToHex({reinterpret_cast<uint8_t*>(acl), acl->AclSize}) : "none";
    text += ' ';
  }
  return text;
}

std::string Describe(SharedSecurity&& security) {
  return DescribeAcls(security.Attributes()->lpSecurityDescriptor);
}

std::string Describe(const std::string& sddl) { return DescribeAcls(Sddl(sddl).Descriptor()); }

TEST(WindowsVersions, EachIsRecognisedAndGetsItsPrefixes) {
  struct Case {
    Version version;
    int code;
    std::string_view object_prefix;
    std::string_view mapping_prefix;
  };
  const Case cases[] = {
      {{3, 6, 1}, 0, "Global\\", "Global\\"},
      {{1, 4, 20}, 0, "Global\\", "Global\\"},
      {{1, 5, 0}, 0, "Global\\", "Global\\"},
      {{0, 1, 30}, 1, "Global\\", "Global\\"},
      {{2, 4, 0}, 2, "Global\\", "Global\\"},
      {{1, 4, 0, " A"}, 3, "", ""},
      {{1, 4, 0, " B"}, 4, "", ""},
      {{1, 4, 0, " C"}, 4, "", ""},
      {kWindows98, 5, "", ""},
      {{1, 4, 10, " A"}, 6, "", ""},
      {{1, 4, 90}, 7, "", ""},
      {{2, 5, 0}, 8, "Global\\", "Global\\"},
      {kWindowsXp, 9, "Global\\", "Global\\"},
      {{2, 5, 2}, 10, "Global\\", "Global\\"},
      {{2, 5, 3}, 10, "Global\\", "Global\\"},
      {kVista, 11, "Global\\", "Session\\12\\"},
      {{2, 6, 1}, 12, "Global\\", "Session\\12\\"},
      {{2, 6, 2}, 13, "Global\\", "Session\\12\\"},
      {{2, 6, 3}, 13, "Global\\", "Session\\12\\"},
      {{2, 10, 0}, 13, "Global\\", "Session\\12\\"},
  };
  // A session used over remote desktop shares the console's locks and notices, but not its
  // mappings.
  for (const auto& [version, code, object_prefix, mapping_prefix] : cases) {
    for (const bool remote : {false, true}) {
      SCOPED_TRACE(testing::Message() << version.platform << ": " << version.major << '.'
                                      << version.minor << (remote ? ", remote" : ""));
      const OsInfo os = SystemOf(version, remote);
      EXPECT_EQ(static_cast<int>(os.Code()), code);
      EXPECT_EQ(os.ObjectNamePrefix(), object_prefix);
      EXPECT_EQ(os.MappingNamePrefix(12), mapping_prefix);
    }
  }
}

TEST(WindowsVersions, MappingsOfAnUnknownSessionAreLocal) {
  EXPECT_EQ(SystemOf(kVista).MappingNamePrefix(std::nullopt), "Local\\");
}

TEST(WindowsVersions, TheRunningSystemIsDetected) {
  EXPECT_TRUE(OsInfo::Current().IsVistaOrLater());
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(TerminalServices::System().OwnSessionId(), session);
  std::vector<uint32_t> sessions;
  EXPECT_EQ(TerminalServices::System().ListSessions(sessions), PlatformResult::kOk);
  EXPECT_EQ(SystemLibrary("no_such.dll").Find<void()>("Function"), nullptr);
}

TEST(WindowsVersions, ObjectsAreOpenToEveryoneWithALabelWhereLabelsExist) {
  const std::string dacl = "D:(A;;0x120007;;;WD)";
  EXPECT_EQ(Describe(SharedSecurity(SystemOf(kVista))), Describe(dacl + "S:(ML;;NW;;;LW)"));
  EXPECT_EQ(Describe(SharedSecurity(SystemOf(kVista), SharedSecurity::Label::kNone)),
            Describe(dacl));
  EXPECT_EQ(Describe(SharedSecurity(SystemOf(kWindowsXp))), Describe(dacl));
  EXPECT_EQ(SharedSecurity(SystemOf(kWindows98)).Attributes(), nullptr);
}

}  // namespace
}  // namespace qx
