# shellcheck shell=bash
# ./dev demo

# write_public_key LISTING FILE
# Turns the modulus and the exponent that an example printed into a key file for openssl.
write_public_key() {
  {
    printf 'asn1 = SEQUENCE:key\n[key]\n'
    sed -n -E 's/^ *(modulus|exponent) ([0-9A-F]+).*/\1 = INTEGER:0x\2/p' "$1"
  } | openssl asn1parse -genconf /dev/stdin -noout -out "$2"
}

# check_signature FILE SIGNATURE
check_signature() {
  say "Checking $2 with openssl"
  openssl dgst -sha1 -verify public-key.der -signature "$2" "$1"
}

command_demo() {
  local pin=12345678
  require_packages openssl
  command_build qxcsp_mireth qx_token_host pkcs11_sign cryptoapi_sign >&2
  say "Starting Wine and plugging in a simulated token"
  start_windows
  install_middleware
  plug_in_tokens 1

  mkdir "$QX_SANDBOX/demo"
  cd "$QX_SANDBOX/demo" || return
  echo "I owe you one lunch." >letter.txt

  say "Signing through PKCS#11 (examples/pkcs11_sign.cpp)"
  wine pkcs11_sign.exe $pin letter.txt pkcs11.sig </dev/null | tee listing.txt
  write_public_key listing.txt public-key.der
  check_signature letter.txt pkcs11.sig

  say "Signing with the same key through CryptoAPI (examples/cryptoapi_sign.cpp)"
  wine cryptoapi_sign.exe $pin letter.txt cryptoapi.sig </dev/null
  check_signature letter.txt cryptoapi.sig
}
