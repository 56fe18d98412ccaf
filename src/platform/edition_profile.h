// The identity of this build and its built-in secrets. The values are CMake settings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "build_settings.h"

namespace qx {

struct PinLengthBounds {
  size_t min;
  size_t max;

  [[nodiscard]] constexpr bool Allow(size_t length) const { return length >= min && length <= max; }
};

using CustomerCode = std::array<uint8_t, 4>;

struct EditionProfile {
  const char* guid;  // Begins the name of every object that processes share.
  const char* provider_name;
  const char* library_description;
  const char* manufacturer;
  PinLengthBounds user_pin;
  PinLengthBounds so_pin;
  CustomerCode customer_code;  // A token that carries another one is not ours.
  const char* registry_key;
  const char* language_base_name;
};

inline constexpr EditionProfile kEdition = {
    .guid = QX_GUID,
    .provider_name = QX_PROVIDER_NAME,
    .library_description = QX_LIBRARY_DESCRIPTION,
    .manufacturer = QX_MANUFACTURER,
    .user_pin = {QX_USER_PIN_MIN, QX_USER_PIN_MAX},
    .so_pin = {QX_SO_PIN_MIN, QX_SO_PIN_MAX},
    .customer_code = {QX_CUSTOMER_CODE},
    .registry_key = QX_REGISTRY_KEY,
    .language_base_name = QX_LANGUAGE_BASE_NAME,
};

// The keys that the cards were personalised with. The first half of the creation key is also the
// single-DES key that authorises erasing a card.
inline constexpr std::array<uint8_t, 16> kCreationKey = {QX_CREATION_KEY};
inline constexpr std::array<uint8_t, 16> kSecureMessagingKey = {QX_SECURE_MESSAGING_KEY};

// The user PIN of a token after C_InitToken.
inline constexpr std::string_view kDefaultUserPin = QX_DEFAULT_USER_PIN;
static_assert(kDefaultUserPin.size() == 16);

// The DES key under which CryptDeriveKey encrypts the material of a DES key.
inline constexpr std::string_view kDesDerivationPassword = QX_DES_DERIVATION_PASSWORD;
static_assert(kDesDerivationPassword.size() == 8);

}  // namespace qx
