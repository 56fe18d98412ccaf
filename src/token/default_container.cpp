#include "token/default_container.h"

#include "platform/os_info.h"
#include "platform/system_library.h"
#include "token/certificate_facts.h"

namespace qx {
namespace {

std::wstring UpperCased(std::wstring text) {
  CharUpperBuffW(text.data(), text.size());
  return text;
}

bool LiesInDomain(const std::wstring& name, const std::wstring& domain) {
  return !domain.empty() && name.size() > domain.size() &&
         UpperCased(name).ends_with(UpperCased(domain));
}

// Of certificates that begin at the same time, the first one offered stays.
struct Newest {
  std::shared_ptr<ContainerObject> container;
  uint64_t not_before = 0;

  void Offer(const std::shared_ptr<ContainerObject>& candidate, uint64_t time) {
    if (time > not_before) *this = {candidate, time};
  }
};

}  // namespace

std::wstring MachineDomain() {
  if (OsInfo::Current().IsWin9x()) return {};
  const SystemLibrary kernel32("kernel32.dll");
  auto* get_name = kernel32.Find<decltype(GetComputerNameExW)>("GetComputerNameExW");
  std::wstring domain(MAX_PATH, L'\0');
  DWORD length = MAX_PATH;
  if (get_name == nullptr || get_name(ComputerNamePhysicalDnsDomain, domain.data(), &length) == 0) {
    return {};
  }
  domain.resize(length);
  return domain;
}

std::shared_ptr<ContainerObject> ChooseDefaultContainer(const ContainerList& containers,
                                                        const std::wstring& domain) {
  if (containers.empty()) return nullptr;
  std::shared_ptr<ContainerObject> in_domain;
  Newest logon;
  Newest other{containers.begin()->second};

  for (const auto& [name, container] : containers) {
    for (const KeyUsageCode place :
         {KeyUsageCode::kExchangeCertificate, KeyUsageCode::kSignatureCertificate}) {
      const std::shared_ptr<Obj_base> certificate = container->GetMemberObject(place);
      if (!certificate) continue;
      const std::optional<CertificateFacts> facts =
          ReadCertificateFacts(certificate->Value(CKA_VALUE));
      if (!facts) continue;

      if (!facts->is_logon) {
        other.Offer(container, facts->not_before);
      } else if (LiesInDomain(facts->names.principal, domain) ||
                 LiesInDomain(facts->names.email, domain)) {
        in_domain = container;
      } else {
        logon.Offer(container, facts->not_before);
      }
    }
  }
  if (in_domain) return in_domain;
  return logon.container ? logon.container : other.container;
}

}  // namespace qx
