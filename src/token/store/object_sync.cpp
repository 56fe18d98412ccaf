#include "token/store/object_sync.h"

#include <set>
#include <vector>

#include "token/objects/object_factory.h"

namespace qx {
namespace {

// Null for a record of a kind that the library does not have.
std::shared_ptr<Obj_base> MakeObjectFor(ObjectHost& host, const ObjectRecord& record) {
  const std::optional<uint32_t> object_class = record.FindNumber(CKA_CLASS);
  if (!object_class) return nullptr;
  const std::optional<CK_ATTRIBUTE_TYPE> kind = KindAttributeOf(*object_class);
  return MakeObject(host, *object_class, kind ? record.FindNumber(*kind) : std::nullopt);
}

bool BelongsTo(const Obj_base& object, Area area) {
  return object.IsToken() && object.StorageArea() == area;
}

class AreaLoader {
 public:
  AreaLoader(ObjectHost& host, Area area, ObjectMap& objects)
      : host_(host), area_(area), objects_(objects) {}

  // A record that cannot be loaded costs only its own object.
  void Load(RecordOffset offset, const ObjectRecord& record) {
    if (loaded_.contains(record.handle)) return;
    std::shared_ptr<Obj_base> fresh;
    const CK_RV rv = LoadObject(host_, area_, offset, record, fresh);
    if (rv == CKR_DEVICE_ERROR) card_failed_ = true;
    if (rv != CKR_OK) return;

    const auto [entry, is_new] = objects_.try_emplace(record.handle, fresh);
    if (!is_new) {
      if (!BelongsTo(*entry->second, area_)) return;
      if (!entry->second->RefreshFrom(*fresh)) entry->second = fresh;
    }
    loaded_.insert(record.handle);
  }

  template <typename Filter>
  void PurgeUnloaded(Filter filter) {
    std::erase_if(objects_, [&](const auto& entry) {
      const auto& [handle, object] = entry;
      return BelongsTo(*object, area_) && !loaded_.contains(handle) && filter(*object);
    });
  }

  [[nodiscard]] bool CardFailed() const { return card_failed_; }

 private:
  ObjectHost& host_;
  Area area_;
  ObjectMap& objects_;
  std::set<CK_OBJECT_HANDLE> loaded_;
  bool card_failed_ = false;
};

}  // namespace

CK_RV LoadObject(ObjectHost& host, Area area, RecordOffset offset, const ObjectRecord& record,
                 std::shared_ptr<Obj_base>& object) {
  object = MakeObjectFor(host, record);
  if (!object) return CKR_TEMPLATE_INCONSISTENT;
  if (const CK_RV rv = object->UpdateFromRecord(area, record); rv != CKR_OK) {
    object.reset();
    return rv;
  }
  object->SetStorageRef(offset);
  return CKR_OK;
}

bool SyncObjects(ObjectHost& host, Area area, const Records& records, ObjectMap& objects) {
  AreaLoader loader(host, area, objects);
  // Containers go first, because certificates and keys take their container's name as they load.
  for (const bool containers : {true, false}) {
    for (const auto& [offset, bytes] : records) {
      const ObjectRecord record = ParseObjectRecord(bytes);
      if ((record.FindNumber(CKA_CLASS) == CKO_VENDOR_CONTAINER) == containers) {
        loader.Load(offset, record);
      }
    }
    loader.PurgeUnloaded([&](const Obj_base& object) {
      return !containers || object.Number(CKA_CLASS) == CKO_VENDOR_CONTAINER;
    });
  }
  return !loader.CardFailed();
}

}  // namespace qx
