#include "token/store/record_claims.h"

#include <iterator>

#include "platform/byte_reader.h"
#include "token/objects/object_record.h"

namespace qx {

void RecordClaims::Add(const Records& records) {
  for (const auto& [offset, bytes] : records) {
    const ObjectRecord record = ParseObjectRecord(bytes);
    const std::optional<uint32_t> object_class = record.FindNumber(CKA_CLASS);
    AddHandle(record.handle);

    // A member's handle stays taken even if its object is gone, or the next object to get that
    // handle would find itself in the container.
    if (object_class == CKO_VENDOR_CONTAINER) {
      ByteReader members(record.FindRecordAttribute(CKA_VALUE).value_or(ByteView()));
      while (!members.AtEnd()) AddHandle(members.U32Le());
    }

    const std::optional<ByteView> key_file = record.FindRecordAttribute(CKA_VENDOR_KEY_FILE_INDEX);
    if (key_file && !key_file->empty()) {
      key_files_.insert(key_file->front());
    } else if (object_class == CKO_PRIVATE_KEY && !record.intact) {
      unknown_key_file_ = true;
    }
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
