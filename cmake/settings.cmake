# Every build setting, with its default. To change one:
#
#   ./dev build -DQX_CUSTOMER_CODE=0A0B0C0D
#
# The code reads them through src/platform/edition_profile.h.

include(${CMAKE_CURRENT_LIST_DIR}/setting_types.cmake)

# The version of C_GetInfo, of the DLL's version resource and of the package.
block()
  set(major 1)
  set(minor 20)
  qx_define_setting_macro(QX_VERSION_MAJOR ${major})
  qx_define_setting_macro(QX_VERSION_MINOR ${minor})
  qx_define_setting_macro(QX_VERSION "\"${major}.${minor}\"")
endblock()

# The edition. The longest texts are those that fit the fields of CK_INFO.
qx_text_setting(QX_GUID "7E51C0D2-93AB-4F6E-B1C4-5D28A9E0F317" 36 36
  "Begins the name of every object that processes share")
qx_text_setting(QX_PROVIDER_NAME "Quorvex HalvikZalt CSP for Mireth v1.0" 1 255
  "The name of the CryptoAPI provider")
qx_text_setting(QX_LIBRARY_DESCRIPTION "Quorvex PKCS#11 Library." 1 32
  "The library description that C_GetInfo reports")
qx_text_setting(QX_MANUFACTURER "Obrelin Technologies Co., Ltd." 1 32
  "The manufacturer that C_GetInfo reports")
qx_text_setting(QX_REGISTRY_KEY [[Software\Quorvex\mireth_HalvikZalt]] 1 255
  "The key under HKEY_LOCAL_MACHINE that holds the language settings")
qx_text_setting(QX_LANGUAGE_BASE_NAME [[lang\qxcsp_mireth]] 1 255
  "Begins the name of every language file")
qx_number_setting(QX_USER_PIN_MIN 4 1 16 "The shortest user PIN")
qx_number_setting(QX_USER_PIN_MAX 16 ${QX_USER_PIN_MIN} 16 "The longest user PIN")
qx_number_setting(QX_SO_PIN_MIN 4 1 16 "The shortest security officer PIN")
qx_number_setting(QX_SO_PIN_MAX 16 ${QX_SO_PIN_MIN} 16 "The longest security officer PIN")

# These must match the cards in use. The defaults are public and suit only the simulated token.
qx_bytes_setting(QX_CUSTOMER_CODE 51584D31 4 "The code that a token must carry to be accepted")
qx_bytes_setting(QX_CREATION_KEY 3B8F52C7E0169DA46D2AF449B57C0E83 16
  "The 3DES key that authorises formatting; its first half authorises erasing")
qx_bytes_setting(QX_SECURE_MESSAGING_KEY 9E4C15D9A7706B32C88A2F5DE6014FB3 16
  "The 3DES key that protects keys and PINs on their way to the card")
qx_text_setting(QX_DEFAULT_USER_PIN "1234567812345678" 16 16 "The user PIN after C_InitToken")

# Data encrypted under a derived DES key can be read only by a build with the same password.
qx_text_setting(QX_DES_DERIVATION_PASSWORD "Hq7tWvRa" 8 8
  "The password with which CryptDeriveKey makes DES keys")

qx_write_settings_header(${PROJECT_BINARY_DIR}/generated/build_settings.h)
