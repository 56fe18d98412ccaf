// The key containers of a slot.
#include "platform/scope_exit.h"
#include "token/default_container.h"
#include "token/slot.h"
#include "token/store/token_object_store.h"

namespace qx {
namespace {

// The first in handle order.
template <typename Predicate>
std::shared_ptr<ContainerObject> FindContainerIf(const ObjectMap& objects, Predicate predicate) {
  for (const auto& [handle, object] : objects) {
    auto container = std::dynamic_pointer_cast<ContainerObject>(object);
    // The cast gives null for keys, certificates and other objects, so the predicate is only asked
    // about real containers.
    if (container && predicate(*container)) return container;
  }
  return nullptr;
}

}  // namespace

// On failure `container` is null, even if the caller passed in an old one.
CK_RV Slot::CreateContainer(const std::string& name, std::shared_ptr<ContainerObject>& container) {
  container = nullptr;
  if (!card_) return CKR_TOKEN_NOT_PRESENT;
  if (const CK_RV rv = PrepareTokenChange(/*is_private=*/false, {}); rv != CKR_OK) return rv;

  std::shared_ptr<ContainerObject> created;
  if (const CK_RV rv = AddEmptyContainer(AsBytesWithNul(name), created); rv != CKR_OK) return rv;
  // The container is already in the map when the card is written. If the write fails or throws,
  // this takes it out again, so the map does not keep a container that was not stored.
  ScopeExit remove([&] { objects_.erase(created->Handle()); });
  if (const CK_RV rv = store_->WriteObject(*created); rv != CKR_OK) return rv;
  remove.Dismiss();
  container = created;
  return CKR_OK;
}

// Changes only the map and writes nothing to the card. `container` is set before anything can
// fail, so after an error it may point to an object that is not in the map: go by the result, as
// CreateContainer does with its local pointer.
CK_RV Slot::AddEmptyContainer(ByteView name, std::shared_ptr<ContainerObject>& container) {
  container = std::make_shared<ContainerObject>(*this);
  AttributeList attributes;
  attributes.Add(CKA_VALUE, BytesOf(ContainerMembers{})).Add(CKA_VENDOR_CONTAINER_NAME, name);
  if (const CK_RV rv = container->SetAttributes(attributes.View()); rv != CKR_OK) return rv;
  return AddObject(container, {}) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV Slot::DeleteContainer(std::string_view name) {
  if (!store_) return CKR_GENERAL_ERROR;
  // Its private keys must be loaded, or they would be left behind.
  if (const CK_RV rv = PrepareTokenChange(/*is_private=*/true, {}); rv != CKR_OK) return rv;
  return store_->DeleteContainer(name);
}

std::shared_ptr<ContainerObject> Slot::FindContainer(std::string_view name) const {
  if (name.empty()) return FindDefaultContainer();
  return FindContainerIf(objects_, [name](const auto& found) { return found.GetName() == name; });
}

std::shared_ptr<ContainerObject> Slot::FindContainerOfObject(CK_OBJECT_HANDLE member) const {
  return FindContainerIf(
      objects_, [member](const auto& found) { return found.IndexOfHandle(member).has_value(); });
}

std::shared_ptr<ContainerObject> Slot::FindDefaultContainer() const {
  // The list is built anew for each call, so the choice follows the objects as they are now.
  return ChooseDefaultContainer(ListContainers(), MachineDomain());
}

ContainerList Slot::ListContainers() const {
  ContainerList list;
  for (const auto& [handle, object] : objects_) {
    if (auto container = std::dynamic_pointer_cast<ContainerObject>(object)) {
      // The first container of a name wins, as in FindContainer: if handles 5 and 9 share a name,
      // the list keeps 5.
      list.try_emplace(container->GetName(), container);
    }
  }
  list.erase("");
  return list;
}

}  // namespace qx
