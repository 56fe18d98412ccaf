// Describes a certificate from a CryptoAPI caller as a PKCS#11 token object.
#pragma once

#include "csp/csp_status.h"
#include "token/objects/attribute_list.h"

namespace qx {

// Adds everything but the id and the container. The DER at `der` tells its own length.
[[nodiscard]] CspStatus AddCertificateAttributes(const BYTE* der, AttributeList& entries);

}  // namespace qx
