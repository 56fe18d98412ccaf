// Changes to a token that another process makes, and that may be cut short there.
#pragma once

#include <string_view>

#include "simulator/device/token.h"
#include "support/child_process.h"
#include "support/pkcs11_client.h"

namespace qx::test {

inline constexpr std::string_view kNewLabel = "New owner";

// Gives the token in the client's slot the new label.
CK_RV InitToken(const Pkcs11Client& client, std::string_view so_pin = sim::kSoPin);

// Keeps away from the token until its first line, so that it can be started ahead of its turn.
// Then it connects and answers "ready", and on the next line runs InitToken on slot 1, with the
// security officer's PIN of its argument if it has one. It answers with the result, in decimal.
extern const ChildRole kInitialiser;

// Lets the child, which is ready, go ahead, and kills it as soon as the token has seen `cut` + 1
// commands.
void KillAtCommand(sim::Token& token, ChildProcess& child, size_t cut);

}  // namespace qx::test
