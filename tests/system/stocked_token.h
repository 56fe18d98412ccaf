// A token that holds something of every kind, and the means to tell whether it still does.
#pragma once

#include <map>
#include <string>

#include "simulator/chip/chip_memory.h"
#include "support/csp_client.h"
#include "support/pkcs11_client.h"

namespace qx::test {

struct Stock {
  // Made through CryptoAPI, with an exchange pair and its certificate.
  const char* container = "keys";
  size_t container_key = 0;  // Of the test keys.
  // Made through PKCS#11, and labelled kPairLabel.
  size_t pair_key = 1;
};

inline constexpr std::string_view kPairLabel = "pair";
// Two data objects, each longer than one write to the card.
inline constexpr std::string_view kPublicNote = "public note";
inline constexpr std::string_view kPrivateNote = "private note";
inline constexpr size_t kNoteLength = 600;

// The client is logged in on the only token that is plugged in, and the provider is registered.
void StockToken(const Pkcs11Client& client, const Stock& stock = {});
// The stock, a key pair in every other key file, and as many data objects besides as fit in
// either area.
void StockFullToken(const Pkcs11Client& client);

[[nodiscard]] CK_OBJECT_HANDLE FindPrivateKeyOfPair(const Pkcs11Client& client);

// A description of each object that the client finds.
using Contents = std::map<CK_OBJECT_HANDLE, std::string>;
[[nodiscard]] Contents ReadContents(const Pkcs11Client& client);

// Every private key makes signatures that libcrypto accepts under the modulus that it shows.
void ExpectAllKeysSign(const Pkcs11Client& client);

// Looks into the chip itself. `after` holds none of the bytes that the private area of `before`
// held, in their places, and none of its private exponents. Through plain commands, as any program
// could send them, and under the default user PIN, no key file of `after` computes what it
// computed in `before` under the user PIN.
void ExpectNothingPrivateLeft(const sim::ChipMemory& before, const sim::ChipMemory& after);

}  // namespace qx::test
