/*
 * Splits a stored record into entries and looks them up by type. The values are views, so the
 * bytes must outlive the ObjectRecord.
 */
#include "token/objects/object_record.h"

#include "platform/byte_reader.h"

namespace qx {

std::optional<ByteView> ObjectRecord::FindRecordAttribute(uint32_t type) const {
  const auto found = std::ranges::find(entries, type, &RecordEntry::type);
  if (found == entries.end()) return std::nullopt;
  return found->value;
}

std::optional<uint32_t> ObjectRecord::FindNumber(uint32_t type) const {
  const std::optional<ByteView> value = FindRecordAttribute(type);
  if (!value || value->size() != sizeof(uint32_t)) return std::nullopt;
  return ByteReader(*value).U32Le();
}

ObjectRecord ParseObjectRecord(ByteView bytes) {
  ByteReader reader(bytes);
  ObjectRecord record;
  record.handle = reader.U16Le();
  while (!reader.AtEnd()) {
    const uint32_t type = reader.U32Le();
    const ByteView value = reader.Take(reader.U32Le());
    // An entry cut short is dropped, such as one that claims 10 bytes where 6 are left; intact
    // then turns out false.
    if (reader.Ok()) record.entries.push_back({type, value});
  }
  record.intact = reader.Ok();
  return record;
}

}  // namespace qx
