/*
 * Holds an object's attributes in one map keyed by type, with the private and token flags copied
 * out of it for quick use. AddDefaults and AddAttributes put types in; later changes only
 * overwrite values of types already there, and go through Store, which tells the derived class by
 * OnAttributesChanged. Methods that can touch CKA_TOKEN or CKA_PRIVATE end with RefreshFlags, or
 * the copies would go stale. BuildRecord and UpdateFromRecord are counterparts: what the first
 * leaves out, the second expects from the defaults, from the storage area or from a derived class.
 */
#include "token/objects/obj_base.h"

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

namespace qx {
namespace {

// Keeps a token object's handle within the 16 bits that BuildRecord writes for it.
constexpr CK_OBJECT_HANDLE kHighestTokenHandle = 0xFFFE;
constexpr size_t kMaxStoredAttributes = 254;
constexpr size_t kMaxRecordSize = 0xFFFF;
constexpr size_t kRecordHandleSize = 2;
// Four bytes of type and four of length before each value.
constexpr size_t kRecordEntryHeaderSize = 8;

bool IsEmptyOrNull(Template entries) { return entries.empty() || entries.data() == nullptr; }

// These two say where an object lives, so they neither change nor need to be stored.
bool IsPlacement(CK_ATTRIBUTE_TYPE type) { return type == CKA_TOKEN || type == CKA_PRIVATE; }

}  // namespace

std::optional<CK_ATTRIBUTE_TYPE> KindAttributeOf(CK_OBJECT_CLASS object_class) {
  if (object_class == CKO_CERTIFICATE) return CKA_CERTIFICATE_TYPE;
  if (object_class == CKO_SECRET_KEY) return CKA_KEY_TYPE;
  return std::nullopt;
}

Obj_base::Obj_base(std::string_view class_name) : class_name_(class_name) {}

Obj_base::~Obj_base() = default;

CK_RV Obj_base::SetHandle(CK_OBJECT_HANDLE handle) {
  if (attributes_.empty()) return CKR_GENERAL_ERROR;
  // The limit hangs on token_, so that flag must be current before a handle is given. A session
  // object may have a larger handle, as it has no record.
  if (token_ && handle > kHighestTokenHandle) return CKR_ARGUMENTS_BAD;
  handle_ = handle;
  return CKR_OK;
}

// --- Reading ---

const Attribute* Obj_base::FindAttribute(CK_ATTRIBUTE_TYPE type) const {
  const auto found = attributes_.find(type);
  return found == attributes_.end() ? nullptr : &found->second;
}

ByteView Obj_base::Value(CK_ATTRIBUTE_TYPE type) const {
  const Attribute* attribute = FindAttribute(type);
  return attribute == nullptr ? ByteView() : attribute->Value();
}

std::optional<uint32_t> Obj_base::Number(CK_ATTRIBUTE_TYPE type) const {
  const ByteView value = Value(type);
  if (value.size() != sizeof(uint32_t)) return std::nullopt;
  return ByteReader(value).U32Le();
}

bool Obj_base::IsTrue(CK_ATTRIBUTE_TYPE type) const { return ByteReader(Value(type)).U8() != 0; }

// A missing attribute reads as false here, so a key without CKA_EXTRACTABLE counts as protected.
bool Obj_base::IsProtectedKey() const { return IsTrue(CKA_SENSITIVE) || !IsTrue(CKA_EXTRACTABLE); }

bool Obj_base::IsSensitive(CK_ATTRIBUTE_TYPE type) const {
  return IsSecret(type) && IsProtectedKey();
}

CK_RV Obj_base::GetAttributeValues(std::span<CK_ATTRIBUTE> entries) const {
  for (CK_ATTRIBUTE& entry : entries) {
    const Attribute* attribute = FindAttribute(entry.type);
    if (attribute == nullptr) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      continue;
    }
    const ByteView value = attribute->Value();
    // ulValueLen is both the room offered and the answer, so the room is saved before the size
    // overwrites it. With 8 bytes of room for a 16-byte value the entry reports 16 and nothing is
    // copied; a null pValue just asks for the size.
    const CK_ULONG room = entry.ulValueLen;
    entry.ulValueLen = value.size();
    if (entry.pValue == nullptr) continue;
    if (room < value.size()) return CKR_BUFFER_TOO_SMALL;
    std::ranges::copy(value, static_cast<uint8_t*>(entry.pValue));
  }
  return CKR_OK;
}

bool Obj_base::MatchesTemplate(const Obj_base& holder) const {
  // The holder's attributes are the conditions, so a holder without attributes matches every
  // object.
  return std::ranges::all_of(holder.attributes_, [this](const auto& wanted) {
    const Attribute* own = FindAttribute(wanted.first);
    return own != nullptr && !IsSensitive(wanted.first) && own->Matches(wanted.second);
  });
}

// --- Changing ---

void Obj_base::AddDefaults(DefaultTemplate rows) {
  for (const DefaultAttribute& row : rows) {
    // A type that is already present keeps its value, so of two default tables the one added first
    // wins. A row of length zero adds an empty attribute, which still makes the type known to
    // SetAttributes.
    attributes_.try_emplace(row.type, row.type, BytesOf(row.value).first(row.length));
  }
  RefreshFlags();
}

CK_RV Obj_base::AddAttributes(Template entries) {
  if (IsEmptyOrNull(entries)) return CKR_ARGUMENTS_BAD;
  for (const CK_ATTRIBUTE& entry : entries) {
    const CK_ATTRIBUTE_TYPE type = entry.type;
    // A type already present, even from earlier in the same template, ends the call; the entries
    // before it stay added.
    if (!attributes_.try_emplace(type, type, ValueOf(entry)).second) return CKR_GENERAL_ERROR;
  }
  RefreshFlags();
  return CKR_OK;
}

bool Obj_base::ChangesKind(CK_ATTRIBUTE_TYPE type, ByteView value) const {
  // The class is the object's own, not the template's. A secret key thus guards CKA_KEY_TYPE and a
  // certificate CKA_CERTIFICATE_TYPE. For other classes the kind is nullopt, which equals no type,
  // and CKA_CLASS alone counts.
  const bool tells_kind =
      type == CKA_CLASS || type == KindAttributeOf(Number(CKA_CLASS).value_or(CKO_DATA));
  return tells_kind && !SameBytes(value, Value(type));
}

bool Obj_base::ContradictsKind(Template entries) const {
  return std::ranges::any_of(entries, [this](const CK_ATTRIBUTE& entry) {
    return ChangesKind(entry.type, ValueOf(entry));
  });
}

// Takes CKA_TOKEN and CKA_PRIVATE too, unlike SetAttributeValues, and accepts an empty template.
// Entries are stored one by one, so after an error those before the bad one have already taken
// effect.
CK_RV Obj_base::SetAttributes(Template entries) {
  if (attributes_.empty()) return CKR_TEMPLATE_INCOMPLETE;
  for (const CK_ATTRIBUTE& entry : entries) {
    if (FindAttribute(entry.type) == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    if (LacksItsValue(entry)) return CKR_ARGUMENTS_BAD;
    Store(entry.type, ValueOf(entry));
  }
  RefreshFlags();
  return CKR_OK;
}

bool Obj_base::AllowsChange(CK_ATTRIBUTE_TYPE type, ByteView value) const {
  if (FindAttribute(type) == nullptr) return true;  // Setting it fails for that reason.
  // Only a well-formed truth value keeps a protection on. An empty one, for instance, would not be
  // stored, and would come back as the default.
  const bool is_flag = value.size() == sizeof(CK_BBOOL);
  switch (type) {
    case CKA_SENSITIVE:
      // Protection goes one way: a sensitive key accepts only a single nonzero byte here, and an
      // unextractable one only a single zero byte below. The length is tested first because
      // front() needs a byte to read.
      return !IsTrue(type) || (is_flag && value.front() != CK_FALSE);
    case CKA_EXTRACTABLE:
      return IsTrue(type) || (is_flag && value.front() == CK_FALSE);
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_VENDOR_KEY_FILE_INDEX:
      return SameBytes(value, Value(type));
    default:
      return true;
  }
}

CK_RV Obj_base::SetAttributeValues(Template entries) {
  if (IsEmptyOrNull(entries)) return CKR_ARGUMENTS_BAD;
  for (const CK_ATTRIBUTE& entry : entries) {
    // Whether the attribute may change at all is told before anything about the new value.
    if (const CK_RV rv = CheckChangeable(entry.type); rv != CKR_OK) return rv;
    if (LacksItsValue(entry)) return CKR_ARGUMENTS_BAD;
    Store(entry.type, ValueOf(entry));
  }
  // The flags need no refresh, since CheckChangeable turns away the two types they are copied
  // from.
  return CKR_OK;
}

CK_RV Obj_base::SetAttributeValue(CK_ATTRIBUTE_TYPE type, ByteView value) {
  if (const CK_RV rv = CheckChangeable(type); rv != CKR_OK) return rv;
  Store(type, value);
  return CKR_OK;
}

CK_RV Obj_base::CheckChangeable(CK_ATTRIBUTE_TYPE type) const {
  if (IsPlacement(type)) return CKR_ATTRIBUTE_READ_ONLY;
  if (FindAttribute(type) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  return CKR_OK;
}

CK_RV Obj_base::ApplyTemplate(Template entries) { return SetAttributes(entries); }

void Obj_base::Store(CK_ATTRIBUTE_TYPE type, ByteView value) {
  // at() throws for a type the object lacks, so callers look it up first or rely on the defaults.
  // The hook runs after the change and therefore sees the new value.
  attributes_.at(type).SetValue(value);
  OnAttributesChanged();
}

// Any value that reads as true counts, as for every other flag. Otherwise an object that says it is
// private would be stored where anyone can read it, and one that says it is a token object would go
// with its session.
void Obj_base::RefreshFlags() {
  const auto refresh = [this](CK_ATTRIBUTE_TYPE type, bool& flag) {
    // Without the attribute the flag stays as it was, which for a new object means private and not
    // a token object.
    if (FindAttribute(type) != nullptr) flag = IsTrue(type);
  };
  refresh(CKA_PRIVATE, private_);
  refresh(CKA_TOKEN, token_);
}

// --- The stored form ---

std::optional<SecureBytes> Obj_base::BuildRecord() const {
  if (!token_ || attributes_.size() > kMaxStoredAttributes) return std::nullopt;

  ByteWriter record;
  record.U16Le(static_cast<uint16_t>(handle_));
  size_t full_size = kRecordHandleSize;  // The limit counts what is left out as well.
  for (const auto& [type, attribute] : attributes_) {
    const ByteView value = attribute.Value();
    // A 256-byte modulus adds 8 + 256 = 264 to the count even when a derived class leaves it out.
    // The check comes before the write, so a value that breaks the limit is never appended.
    full_size += kRecordEntryHeaderSize + value.size();
    if (full_size > kMaxRecordSize) return std::nullopt;
    if (value.empty() || IsPlacement(type) || IsLeftOutOfRecord(type)) continue;
    record.U32Le(type).U32Le(value.size()).Put(value);
  }
  return record.Finish();
}

CK_RV Obj_base::UpdateFromRecord(Area area, const ObjectRecord& record) {
  // A damaged record is refused before any of its entries is stored, although the parser hands
  // over those it could read.
  if (!record.intact || record.handle == CK_INVALID_HANDLE) return CKR_TEMPLATE_INCONSISTENT;
  if (FindAttribute(CKA_TOKEN) == nullptr || FindAttribute(CKA_PRIVATE) == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }

  for (const auto& [type, value] : record.entries) {
    // The object must have been made for the record's class and kind, as an entry may only repeat
    // those. A failure here leaves the earlier entries stored, so the object is not fit for use
    // afterwards.
    if (FindAttribute(type) == nullptr || ChangesKind(type, value)) {
      return CKR_TEMPLATE_INCONSISTENT;
    }
    Store(type, value);
  }

  // These come last: where the record lies counts, not what it may claim.
  Store(CKA_TOKEN, BytesOf(true));
  Store(CKA_PRIVATE, BytesOf(area == Area::kPrivate));
  // SetHandle needs token_ to be set by now: a record with handle 0xFFFF is then refused, being
  // above 0xFFFE.
  RefreshFlags();
  return SetHandle(record.handle);
}

bool Obj_base::RefreshFrom(Obj_base& fresh) {
  const bool same_object = class_name_ == fresh.class_name_ &&
                           SameBytes(Value(CKA_KEY_TYPE), fresh.Value(CKA_KEY_TYPE)) &&
                           private_ == fresh.private_ && SameBytes(Identity(), fresh.Identity());
  if (!same_object) return false;
  // The swap leaves the old attributes in `fresh`, so both objects must be told of the change.
  // private_ needs no copying, having just been found equal. The handle is not compared; that it
  // is the same is up to the caller.
  attributes_.swap(fresh.attributes_);
  storage_ = fresh.storage_;
  OnAttributesChanged();
  fresh.OnAttributesChanged();
  return true;
}

}  // namespace qx
