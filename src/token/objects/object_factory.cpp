/*
 * Turns an object class, and for certificates and secret keys also a kind, into a new object of
 * the matching C++ class. Public and private keys are made as RSA objects whatever kind is passed.
 */
#include "token/objects/object_factory.h"

#include "token/objects/certificate_object.h"
#include "token/objects/data_object.h"
#include "token/objects/rsa_key_object.h"
#include "token/objects/secret_key_object.h"

namespace qx {

std::shared_ptr<Obj_base> MakeObject(ObjectHost& host, CK_OBJECT_CLASS object_class,
                                     std::optional<uint32_t> kind) {
  switch (object_class) {
    case CKO_DATA:
      return std::make_shared<DataObject>();
    case CKO_CERTIFICATE:
      // A missing kind is refused: an empty optional differs from CKC_X_509, even though that
      // constant is zero.
      return kind == CKC_X_509 ? std::make_shared<CertificateObject>(host) : nullptr;
    case CKO_PUBLIC_KEY:
      return std::make_shared<RsaPublicKeyObject>(host);
    case CKO_PRIVATE_KEY:
      return std::make_shared<RsaPrivateKeyObject>(host);
    case CKO_SECRET_KEY:
      return kind ? SecretKeyObject::Make(host, *kind) : nullptr;
    case CKO_VENDOR_CONTAINER:
      return std::make_shared<ContainerObject>(host);
    default:
      return nullptr;
  }
}

}  // namespace qx
