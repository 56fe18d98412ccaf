#include "csp/container_name.h"

#include "platform/bytes.h"
#include "platform/windows.h"

// A block of its own, because it needs the types above.
#include <objbase.h>

namespace qx {
namespace {

constexpr std::string_view kReaderPrefix = R"(\\.\)";
constexpr const char* kNameWithoutGuid = "B3F07A19-5D2C-4e81-96AF-2C7A50C8B63F";

template <typename Number>
std::string NumberToHex(Number number) {
  return BytesToHex(Reversed(BytesOf(number)));
}

}  // namespace

std::optional<ContainerPath> SplitContainerName(std::string_view full_name) {
  std::string_view reader;
  std::string_view container = full_name;
  if (full_name.size() > kReaderPrefix.size() && full_name.starts_with(kReaderPrefix)) {
    const std::string_view rest = full_name.substr(kReaderPrefix.size());
    const size_t separator = rest.find('\\');
    reader = rest.substr(0, separator);
    container = separator == std::string_view::npos ? "" : rest.substr(separator + 1);
  }
  if (container.find('\\') != std::string_view::npos) return std::nullopt;
  return ContainerPath{std::string(reader), std::string(container)};
}

std::string GenerateContainerName() {
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) return kNameWithoutGuid;
  const ByteView tail = guid.Data4;
  return NumberToHex(guid.Data1) + '-' + NumberToHex(guid.Data2) + '-' + NumberToHex(guid.Data3) +
         '-' + BytesToHex(tail.first(2)) + '-' + BytesToHex(tail.subspan(2));
}

}  // namespace qx
