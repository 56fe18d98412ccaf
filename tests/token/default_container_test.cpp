/*
 * Builds small in-memory shelves of certificates and checks which container ChooseDefaultContainer
 * picks from them for a given logon domain. Certificate makes the DER from a start year, usages
 * and alternative names, and Shelf wraps each one in a certificate object and a container of its
 * own. Default turns the chosen pointer back into a letter. Certificates are listed in container
 * order, so the expected letter is simply the winner's position.
 */
#include "token/default_container.h"

#include <gtest/gtest.h>

#include "support/reference_crypto.h"
#include "token/objects/certificate_object.h"

namespace qx::test {
namespace {

constexpr const char* kLogon = "clientAuth,1.3.6.1.4.1.311.20.2.2";
constexpr const char* kEnrollment = "1.3.6.1.4.1.311.20.2.1";
constexpr const char* kMailOnly = "emailProtection";

// The year is all that sets two dates apart: 2021 becomes "20210101000000Z". An empty usage leaves
// the extension out altogether, which "no usages means all" relies on.
Bytes Certificate(int year, const std::string& usage, const std::string& names = {}) {
  CertificateOptions options = {.not_before = std::to_string(year) + "0101000000Z"};
  if (!usage.empty()) options.extensions.emplace_back("extendedKeyUsage", usage);
  if (!names.empty()) options.extensions.emplace_back("subjectAltName", names);
  return MakeCertificate(TestKey(), options);
}

std::string Principal(const std::string& name) { return "otherName:msUPN;UTF8:" + name; }

// Containers "A", "B" and so on, each with one certificate.
class Shelf final : public ObjectHost {
 public:
  explicit Shelf(const std::vector<Bytes>& certificates) {
    for (const Bytes& der : certificates) {
      // Handles start at 1, because 0 is CK_INVALID_HANDLE in PKCS#11.
      const CK_OBJECT_HANDLE handle = objects_.size() + 1;
      objects_[handle] = std::make_shared<CertificateObject>(*this);
      // Empty or unparsable DER must be accepted too, since "no usable certificate" shelves both.
      EXPECT_EQ(objects_[handle]->SetAttributeValue(CKA_VALUE, der), CKR_OK);

      ContainerMembers members{};
      // The first certificate goes to place 5, the second to place 2, and so on, so the cases
      // cover both places.
      members.at(handle % 2 == 0 ? 2 : 5) = handle;
      const auto container = std::make_shared<ContainerObject>(*this);
      EXPECT_EQ(container->SetAttributeValue(CKA_VALUE, BytesOf(members)), CKR_OK);
      containers_[std::string(1, static_cast<char>('A' + containers_.size()))] = container;
    }
  }

  // Compares pointers, not contents, so that two containers with equal certificates, as in the
  // tie, can still be told apart.
  [[nodiscard]] std::string Default(const std::wstring& domain) const {
    const auto chosen = ChooseDefaultContainer(containers_, domain);
    for (const auto& [name, container] : containers_) {
      if (container == chosen) return name;
    }
    return "none";
  }

  [[nodiscard]] CardBase* Card() const override { return nullptr; }
  [[nodiscard]] bool IsUserLoggedIn() const override { return false; }
  [[nodiscard]] const ObjectMap& Objects() const override { return objects_; }
  [[nodiscard]] std::shared_ptr<ContainerObject> FindContainerOfObject(
      CK_OBJECT_HANDLE) const override {
    return nullptr;
  }
  CK_RV ChooseKeyFile(const RsaKeyObject&, KeyFile&) override { return CKR_DEVICE_MEMORY; }

 private:
  ObjectMap objects_;
  ContainerList containers_;
};

TEST(DefaultContainer, IsTheBestFitForLoggingOnToThisMachine) {
  struct Case {
    const char* what;
    std::vector<Bytes> certificates;
    const char* chosen;
    // The case differs from that in the principals on purpose: a match must ignore it.
    const wchar_t* domain = L"Corp.Example";
  };
  const Bytes newer_logon = Certificate(2022, kLogon);
  const Bytes in_domain = Certificate(2020, kLogon, Principal("ann@CORP.example"));
  // Being in the domain outranks the date, but only for a certificate that is fit for logon.
  // Equals resolve differently: without a domain match the first wins, with one the last.
  const std::vector<Case> cases = {
      {"no container", {}, "none"},
      {"no usable certificate", {{}, {0x30, 0x01, 0x00}}, "A"},
      {"newest other", {{}, Certificate(2021, kMailOnly), Certificate(2020, kMailOnly)}, "B"},
      {"logon beats newer", {Certificate(2024, kMailOnly), Certificate(2020, kEnrollment)}, "B"},
      {"no usages means all", {Certificate(2024, kMailOnly), Certificate(2020, "")}, "B"},
      {"newest logon", {Certificate(2020, kLogon), newer_logon}, "B"},
      {"a tie keeps the first", {newer_logon, newer_logon}, "A"},
      {"principal in the domain", {in_domain, newer_logon}, "A"},
      {"last one in the domain", {in_domain, in_domain, newer_logon}, "B"},
      {"no domain", {in_domain, newer_logon}, "B", L""},
      {"address in the domain",
       {Certificate(2020, kLogon, Principal("a@b") + ",email:ann@corp.example"), newer_logon},
       "A"},
      {"bare domain", {Certificate(2020, kLogon, Principal("corp.example")), newer_logon}, "B"},
      {"overlong principal",
       {Certificate(2020, kLogon, Principal(std::string(200, 'a') + "@corp.example")), newer_logon},
       "B"},
      {"domain without logon",
       {Certificate(2024, kMailOnly, Principal("ann@corp.example")), newer_logon},
       "B"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Shelf(test.certificates).Default(test.domain), test.chosen) << test.what;
  }
}

}  // namespace
}  // namespace qx::test
