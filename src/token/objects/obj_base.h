// A PKCS#11 object: its attributes, its handle and, for a token object, the place of its record.
// On its own it also serves to hold a search template.
//
// An object of a slot is used only under that slot's mutex.
#pragma once

#include <map>
#include <optional>
#include <string_view>

#include "card/card_types.h"
#include "token/objects/attribute.h"
#include "token/objects/attribute_list.h"
#include "token/objects/default_templates.h"
#include "token/objects/object_record.h"

namespace qx {

// The attribute that, beside the class, says what kind of object it is; most classes need none.
[[nodiscard]] std::optional<CK_ATTRIBUTE_TYPE> KindAttributeOf(CK_OBJECT_CLASS object_class);

class Obj_base {
 public:
  explicit Obj_base(std::string_view class_name = "Obj_base");
  Obj_base(const Obj_base&) = delete;
  Obj_base& operator=(const Obj_base&) = delete;
  virtual ~Obj_base();

  [[nodiscard]] CK_OBJECT_HANDLE Handle() const { return handle_; }
  [[nodiscard]] CK_RV SetHandle(CK_OBJECT_HANDLE handle);
  [[nodiscard]] bool IsToken() const { return token_; }
  [[nodiscard]] bool IsPrivate() const { return private_; }

  // The session that created a session object; 0 for none.
  [[nodiscard]] CK_SESSION_HANDLE Owner() const { return owner_; }
  void SetOwner(CK_SESSION_HANDLE session) { owner_ = session; }

  [[nodiscard]] Area StorageArea() const { return private_ ? Area::kPrivate : Area::kPublic; }
  [[nodiscard]] std::optional<RecordOffset> StorageRef() const { return storage_; }
  void SetStorageRef(RecordOffset offset) { storage_ = offset; }

  // --- Reading ---

  // Null when the object lacks the attribute.
  [[nodiscard]] const Attribute* FindAttribute(CK_ATTRIBUTE_TYPE type) const;
  // Empty when the object lacks the attribute.
  [[nodiscard]] ByteView Value(CK_ATTRIBUTE_TYPE type) const;
  // Nothing unless the value is exactly four bytes long.
  [[nodiscard]] std::optional<uint32_t> Number(CK_ATTRIBUTE_TYPE type) const;
  // Whether the value has a first byte, and that is not zero.
  [[nodiscard]] bool IsTrue(CK_ATTRIBUTE_TYPE type) const;
  // Whether the attribute is a secret of a key that is sensitive or not extractable.
  [[nodiscard]] bool IsSensitive(CK_ATTRIBUTE_TYPE type) const;
  // Hands out sensitive values too: what an application may see is for the caller to decide.
  [[nodiscard]] CK_RV GetAttributeValues(std::span<CK_ATTRIBUTE> entries) const;
  // A sensitive value matches nothing, or a search would confirm guesses at it.
  [[nodiscard]] bool MatchesTemplate(const Obj_base& holder) const;

  // --- Changing ---

  [[nodiscard]] CK_RV AddAttributes(Template entries);
  // Whether a template would turn the object into another class or kind, as which its record could
  // never be loaded.
  [[nodiscard]] bool ContradictsKind(Template entries) const;
  // Lays a creator's template over the defaults.
  [[nodiscard]] CK_RV SetAttributes(Template entries);
  // False for a change that would weaken a key's protection or turn the object into another. The
  // two functions below serve the library as well, and do not ask.
  [[nodiscard]] virtual bool AllowsChange(CK_ATTRIBUTE_TYPE type, ByteView value) const;
  // Why the two functions below refuse the attribute, whatever its value; CKR_OK when they take it.
  [[nodiscard]] CK_RV CheckChangeable(CK_ATTRIBUTE_TYPE type) const;
  [[nodiscard]] CK_RV SetAttributeValues(Template entries);
  [[nodiscard]] CK_RV SetAttributeValue(CK_ATTRIBUTE_TYPE type, ByteView value);
  // Completes a new object from its creator's template. An RSA token key is written to the card.
  [[nodiscard]] virtual CK_RV ApplyTemplate(Template entries);

  // --- The stored form ---

  [[nodiscard]] std::optional<SecureBytes> BuildRecord() const;
  // Loads a record into an object that holds its defaults. Every failure is reported.
  [[nodiscard]] virtual CK_RV UpdateFromRecord(Area area, const ObjectRecord& record);
  // Takes over the attributes and the place of `fresh`, which was just loaded under the same
  // handle. Refuses when that is another object: another class, key type, key or container name.
  [[nodiscard]] bool RefreshFrom(Obj_base& fresh);

 protected:
  void AddDefaults(DefaultTemplate rows);
  // For an attribute of the class's default template.
  void Store(CK_ATTRIBUTE_TYPE type, ByteView value);
  [[nodiscard]] bool IsProtectedKey() const;

 private:
  // Whether the attribute holds key material that must be kept secret.
  [[nodiscard]] virtual bool IsSecret(CK_ATTRIBUTE_TYPE /*type*/) const { return false; }
  // Whether loading finds the value somewhere else than in the record.
  [[nodiscard]] virtual bool IsLeftOutOfRecord(CK_ATTRIBUTE_TYPE /*type*/) const { return false; }
  // The value that tells the object from a successor of the same kind under its handle.
  [[nodiscard]] virtual ByteView Identity() const { return {}; }
  virtual void OnAttributesChanged() {}

  [[nodiscard]] bool ChangesKind(CK_ATTRIBUTE_TYPE type, ByteView value) const;
  void RefreshFlags();

  std::string_view class_name_;
  std::map<CK_ATTRIBUTE_TYPE, Attribute> attributes_;
  CK_OBJECT_HANDLE handle_ = CK_INVALID_HANDLE;
  CK_SESSION_HANDLE owner_ = CK_INVALID_HANDLE;
  bool private_ = true;
  bool token_ = false;
  std::optional<RecordOffset> storage_;
};

}  // namespace qx
