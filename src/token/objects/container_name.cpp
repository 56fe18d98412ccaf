#include "token/objects/container_name.h"

#include "token/objects/digest_object.h"

namespace qx {

bool HasContainerName(const Obj_base& object) {
  return object.Value(CKA_VENDOR_CONTAINER_NAME).size() > 1;
}

std::string DefaultContainerName(ByteView modulus) {
  return BytesToHex(ComputeDigest(CKM_SHA_1, modulus));
}

}  // namespace qx
