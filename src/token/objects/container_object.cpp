#include "token/objects/container_object.h"

#include "platform/byte_reader.h"
#include "token/objects/container_name.h"

namespace qx {
namespace {

static_assert(sizeof(ContainerMembers) == 24);

size_t PositionOf(KeyUsageCode index) { return static_cast<size_t>(index) - 1; }

}  // namespace

ContainerObject::ContainerObject(const ObjectHost& host)
    : Obj_base("Container Object"), host_(host) {
  AddDefaults(kContainerDefaults);
}

std::string ContainerObject::GetName() const {
  if (!HasContainerName(*this)) return {};
  return std::string(TextUpToNul(Value(CKA_VENDOR_CONTAINER_NAME)));
}

ContainerMembers ContainerObject::Members() const {
  const ByteView value = Value(CKA_VALUE);
  if (value.size() != sizeof(ContainerMembers)) return {};
  return ByteReader(value).Read<ContainerMembers>();
}

bool ContainerObject::HasMembers() const { return Members() != ContainerMembers{}; }

CK_OBJECT_HANDLE ContainerObject::GetMemberHandle(KeyUsageCode index) const {
  return Members().at(PositionOf(index));
}

std::shared_ptr<Obj_base> ContainerObject::GetMemberObject(KeyUsageCode index) const {
  const ObjectMap& objects = host_.Objects();
  const auto found = objects.find(GetMemberHandle(index));
  return found == objects.end() ? nullptr : found->second;
}

std::optional<KeyUsageCode> ContainerObject::IndexOfHandle(CK_OBJECT_HANDLE handle) const {
  if (handle == CK_INVALID_HANDLE) return std::nullopt;
  const ContainerMembers members = Members();
  const auto* const found = std::ranges::find(members, handle);
  if (found == members.end()) return std::nullopt;
  return static_cast<KeyUsageCode>(found - members.begin() + 1);
}

CK_RV ContainerObject::SetMemberHandle(KeyUsageCode index, CK_OBJECT_HANDLE handle) {
  if (Value(CKA_VALUE).size() != sizeof(ContainerMembers)) return CKR_TEMPLATE_INCONSISTENT;
  ContainerMembers members = Members();
  members.at(PositionOf(index)) = handle;
  Store(CKA_VALUE, BytesOf(members));
  return CKR_OK;
}

}  // namespace qx
