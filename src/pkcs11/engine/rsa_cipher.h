// RSA encryption and decryption of a whole message, with CKM_RSA_PKCS or CKM_RSA_X_509. With the
// former, a message that is too long for one block takes several. The output is written last, so
// it may overlap the input.
//
// The caller holds the mutex of the key's slot.
#pragma once

#include "pkcs11/engine/step.h"
#include "token/objects/rsa_key_object.h"

namespace qx {

StepResult RsaEncrypt(CK_MECHANISM_TYPE mechanism, const RsaKeyObject& key, CallerInput in,
                      CallerOutput out);
StepResult RsaDecrypt(CK_MECHANISM_TYPE mechanism, const RsaPrivateKeyObject& key, CallerInput in,
                      CallerOutput out);

}  // namespace qx
