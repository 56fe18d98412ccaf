# shellcheck shell=bash
# The openssl command accepts a certificate and a message that crypt32 signed with a token key.

wine csp_signed_message.exe

openssl x509 -inform DER -in certificate.der -out certificate.pem
openssl verify -check_ss_sig -no_check_time -CAfile certificate.pem certificate.pem
openssl cms -verify -inform DER -in message.p7 -no_check_time -CAfile certificate.pem -out text
[[ $(<text) == "Signed on the token." ]]
