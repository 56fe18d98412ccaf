// What a session remembers of each kind of operation. Each is one value, so that it begins and ends
// as a whole.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "pkcs11/engine/operation_key.h"
#include "pkcs11/engine/symmetric_cipher.h"

namespace qx {

// A set of running operations.
enum SessionActiveOps : uint8_t {
  kSearching = 1,
  kDigesting = 2,
  kEncrypting = 4,
  kDecrypting = 8,
  kSigning = 16,
  kVerifying = 32,
};

struct ObjectSearch {
  Obj_base wanted;
  // The objects that the slot had at the start, less those that were looked at since.
  std::deque<std::weak_ptr<Obj_base>> candidates;
};

struct CipherOperation {
  OperationKey key;
  CK_MECHANISM_TYPE mechanism;
  std::optional<SymmetricCipher> symmetric;  // Nothing for RSA.
  // An encryption that has answered "no more output" to a length query. It still takes its final
  // call, but no longer keeps other operations from starting.
  bool drained = false;
};

// A signature or a verification, with or without recovery.
struct SignatureOperation {
  OperationKey key;
  CK_MECHANISM_TYPE mechanism;
};

}  // namespace qx
