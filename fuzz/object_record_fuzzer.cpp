// The input is a choice of area, and then its records with "----" between them.
#include <openssl/err.h>
#include <openssl/sha.h>

#include "fuzz/fuzzer.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "token/objects/certificate_object.h"
#include "token/objects/digest_object.h"
#include "token/objects/object_factory.h"
#include "token/store/object_sync.h"
#include "token/store/record_claims.h"

// The library's own digests need MD2, which Debian's libcrypto lacks. Objects use only SHA-1.
qx::Bytes qx::ComputeDigest(CK_MECHANISM_TYPE /*mechanism*/, ByteView data) {
  // The result is 20 bytes of SHA-1 whichever mechanism is asked for.
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(data.data(), data.size(), digest.data());
  return digest;
}

namespace qx::fuzz {
namespace {

constexpr uint8_t kKeyFileCount = 4;

// Lets objects be loaded with no card behind them: code that asks for the card gets null, and
// choosing a key file fails.
struct SlotWithoutCard final : ObjectHost {
  CardBase* Card() const override { return nullptr; }
  bool IsUserLoggedIn() const override { return true; }
  const ObjectMap& Objects() const override { return objects; }
  CK_RV ChooseKeyFile(const RsaKeyObject&, KeyFile&) override { return CKR_TOKEN_NOT_PRESENT; }

  std::shared_ptr<ContainerObject> FindContainerOfObject(CK_OBJECT_HANDLE member) const override {
    for (const auto& [handle, object] : objects) {
      auto container = std::dynamic_pointer_cast<ContainerObject>(object);
      if (container && container->IndexOfHandle(member)) return container;
    }
    return nullptr;
  }

  // CheckSyncing has SyncObjects update this same map, so lookups through the host see the objects
  // as they are loaded.
  ObjectMap objects;
};

// A record's offset is its position in the text: "ab----cd" gives "ab" at 0 and "cd" at 6.
// Separators in a row give empty records, but one at the very end adds none.
Records SplitRecords(std::string_view text) {
  constexpr std::string_view kSeparator = "----";
  Records records;
  for (size_t at = 0; at < text.size();) {
    // Without another separator, `find` gives npos, and `substr` cuts the oversized count at the
    // end of the text.
    const ByteView record = AsBytes(text.substr(at, text.find(kSeparator, at) - at));
    records.try_emplace(static_cast<RecordOffset>(at), record.begin(), record.end());
    at += record.size() + kSeparator.size();
  }
  return records;
}

// Writes the parsed fields back in the stored layout: a 2-byte handle, then type, length and value
// for each entry. A record is intact exactly when this gives back all of its bytes.
void CheckParsing(ByteView bytes) {
  const ObjectRecord record = ParseObjectRecord(bytes);
  ByteWriter written;
  written.U16Le(record.handle);
  for (const auto& [type, value] : record.entries) {
    written.U32Le(type).U32Le(static_cast<uint32_t>(value.size())).Put(value);
  }
  REQUIRE(record.intact == SameBytes(written.View(), bytes));
  // Entries read before the damage must still match the input. With no entries the input may be
  // shorter than a handle: one byte can't start with the two written here.
  REQUIRE(record.entries.empty() || AsText(bytes).starts_with(AsText(written.View())));
}

// Leaves out what a class adds to a record from elsewhere, so that keys load without a card.
std::shared_ptr<Obj_base> LoadAlone(ObjectHost& host, Area area, ByteView bytes) {
  const ObjectRecord record = ParseObjectRecord(bytes);
  const std::optional<uint32_t> object_class = record.FindNumber(CKA_CLASS);
  if (!object_class) return nullptr;
  const std::optional<CK_ATTRIBUTE_TYPE> kind = KindAttributeOf(*object_class);
  auto object = MakeObject(host, *object_class, kind ? record.FindNumber(*kind) : std::nullopt);
  // The qualified call bypasses any override in the object's class, so just the base part of
  // loading runs.
  return object && object->Obj_base::UpdateFromRecord(area, record) == CKR_OK ? object : nullptr;
}

// Whatever has been loaded can be stored and loaded again.
void CheckRebuilding(ObjectHost& host, Area area, const Obj_base& object) {
  const std::optional<SecureBytes> stored = object.BuildRecord();
  REQUIRE(stored);
  const std::shared_ptr<Obj_base> again = LoadAlone(host, area, *stored);
  REQUIRE(again && again->Handle() == object.Handle());
  // Compares stored values with both objects, so a value lost on the way out shows up as well as
  // one lost on the way back.
  for (const auto& [type, value] : ParseObjectRecord(*stored).entries) {
    REQUIRE(SameBytes(value, object.Value(type)) && SameBytes(value, again->Value(type)));
  }
}

// A new object never gets the handle or the key file of a stored one, nor a place in a container.
void CheckClaims(const RecordClaims& claims, const Obj_base& object) {
  const auto* container = dynamic_cast<const ContainerObject*>(&object);
  for (const HandleRange range : {PUBLIC_TOKEN_HANDLE_RANGE, PRIVATE_TOKEN_HANDLE_RANGE}) {
    const uint32_t next = claims.NextHandle(range).value();
    REQUIRE(next >= range.first && next <= range.last && next != object.Handle());
    // A container can name a handle that no loaded object has. If a new object took it, that
    // object would turn up as a member.
    REQUIRE(container == nullptr || !container->IndexOfHandle(next));
  }
  uint8_t index = 0;
  const ByteView key_file = object.Value(CKA_VENDOR_KEY_FILE_INDEX);
  // When all four indexes are taken there is nothing to check.
  if (claims.FindFreeKeyIndex(kKeyFileCount, index) == CKR_OK) {
    REQUIRE(index < kKeyFileCount && (key_file.empty() || key_file.front() != index));
  }
}

// The values that are themselves parsed when the object is used.
void UseValues(const Obj_base& object) {
  if (const auto* certificate = dynamic_cast<const CertificateObject*>(&object)) {
    REQUIRE(!certificate->FindContainerIndex());  // No key is loaded.
    Obj_base search;
    const ByteView serial = object.Value(CKA_SERIAL_NUMBER);
    // Searches by the second half of the serial number, so 5 bytes give a tail of 2. Either answer
    // will do, as the point is to run the comparison on damaged values.
    const ByteView tail = serial.last(serial.size() / 2);
    REQUIRE(search.AddAttributes(AttributeList().Add(CKA_SERIAL_NUMBER, tail).View()) == CKR_OK);
    static_cast<void>(object.MatchesTemplate(search));
    // Errors stay in libcrypto's queue for the thread, and would otherwise carry over into later
    // inputs.
    ERR_clear_error();
  } else if (const auto* container = dynamic_cast<const ContainerObject*>(&object)) {
    REQUIRE(AsText(object.Value(CKA_VENDOR_CONTAINER_NAME)).starts_with(container->GetName()));
  }
}

void CheckSyncing(SlotWithoutCard& slot, Area area, const Records& records) {
  REQUIRE(SyncObjects(slot, area, records, slot.objects));
  for (const auto& [handle, object] : slot.objects) {
    REQUIRE(object->Handle() == handle && object->IsToken() && object->StorageArea() == area);
    // `value` and `at` throw if the object has no place or no record there, which ends the run
    // just as a failed REQUIRE does.
    REQUIRE(ParseObjectRecord(records.at(object->StorageRef().value())).handle == handle);
    UseValues(*object);
  }
  // Syncing the same records again must keep the very same objects, since shared pointers compare
  // by address. Syncing with no records must then remove them all.
  const ObjectMap first = slot.objects;
  REQUIRE(SyncObjects(slot, area, records, slot.objects) && slot.objects == first);
  REQUIRE(SyncObjects(slot, area, {}, slot.objects) && slot.objects.empty());
}

}  // namespace

void Fuzz(ByteView input) {
  ByteReader reader(input);
  const Area area = reader.U8() % 2 == 0 ? Area::kPublic : Area::kPrivate;
  const Records records = SplitRecords(AsText(reader.TakeRest()));
  SlotWithoutCard slot;
  RecordClaims claims;
  // Claims cover all the records before any object is checked, so each is tested against the full
  // set. `slot.objects` stays empty until CheckSyncing, as LoadAlone adds nothing to it.
  claims.Add(area, records);
  for (const auto& [offset, bytes] : records) {
    CheckParsing(bytes);
    if (const std::shared_ptr<Obj_base> object = LoadAlone(slot, area, bytes)) {
      CheckRebuilding(slot, area, *object);
      CheckClaims(claims, *object);
    }
  }
  CheckSyncing(slot, area, records);
}

}  // namespace qx::fuzz
