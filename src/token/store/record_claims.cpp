#include "token/store/record_claims.h"

#include <iterator>

#include "platform/byte_reader.h"
#include "token/objects/object_record.h"

namespace qx {

void RecordClaims::Add(Area area, const Records& records) {
  for (const auto& [offset, bytes] : records) {
    const ObjectRecord record = ParseObjectRecord(bytes);
    const std::optional<uint32_t> object_class = record.FindNumber(CKA_CLASS);
    AddHandle(record.handle);

    // Every entry counts: a damaged record may repeat a type, and its object then takes the last.
    bool names_key_file = false;
    for (const auto& [type, value] : record.entries) {
      if (type == CKA_VENDOR_KEY_FILE_INDEX && !value.empty()) {
        key_files_.insert(value.front());
        names_key_file = true;
      } else if (type == CKA_VALUE && object_class == CKO_VENDOR_CONTAINER) {
        // A member's handle stays taken even if its object is gone, or the next object to get that
        // handle would find itself in the container.
        for (ByteReader members(value); !members.AtEnd();) AddHandle(members.U32Le());
      }
    }
    const bool may_be_private_key =
        object_class ? object_class == CKO_PRIVATE_KEY : area == Area::kPrivate && !record.intact;
    if (may_be_private_key && !names_key_file) unknown_key_file_ = true;
  }
}

std::optional<uint32_t> RecordClaims::NextHandle(HandleRange range) const {
  const auto end = handles_.upper_bound(range.last);
  if (handles_.lower_bound(range.first) == end) return range.first;
  if (const uint32_t highest = *std::prev(end); highest < range.last) return highest + 1;

  for (uint32_t handle = range.first; handle < range.last; ++handle) {
    if (!handles_.contains(handle)) return handle;
  }
  return std::nullopt;
}

CK_RV RecordClaims::FindFreeKeyIndex(uint8_t count, uint8_t& index) const {
  if (unknown_key_file_) return CKR_DEVICE_ERROR;
  for (index = 0; index < count; ++index) {
    if (!key_files_.contains(index)) return CKR_OK;
  }
  return CKR_DEVICE_MEMORY;
}

}  // namespace qx
