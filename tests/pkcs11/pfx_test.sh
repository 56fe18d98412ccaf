# shellcheck shell=bash
# Makes PKCS#12 files, and what they are expected to hold, with the openssl command. Then runs the
# test program $1 on them.

certify() { # NAME NEW-KEY-OPTION...
  openssl req -x509 -noenc -subj "/CN=$1" -keyout "$1.key" -out "$1.pem" -newkey "${@:2}"
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}

pack() { # FILE OWNER OPTION...
  openssl pkcs12 -export -legacy -passout pass:secret -out "$1.p12" -inkey "$2.key" -in "$2.pem" "${@:3}"
}

{
  certify user rsa:1024
  certify long rsa:2048
  certify wide-exponent rsa:1024 -pkeyopt rsa_keygen_pubexp:4294967311
  certify three-primes rsa:1024 -pkeyopt rsa_keygen_primes:3
  certify curve ec -pkeyopt ec_paramgen_curve:P-256
  for owner in user long; do
    openssl rsa -in $owner.key -outform MSBLOB -out $owner.blob
  done
} 2>openssl.log || {
  cat openssl.log
  exit 1
}

for scheme in 3DES 2DES RC2-128 RC2-40 RC4-128 RC4-40; do
  pack $scheme user -keypbe PBE-SHA1-$scheme -certpbe PBE-SHA1-$scheme
done
pack clear user -keypbe NONE -certpbe NONE
pack md5-mac user -macalg MD5
pack empty-password user -passout pass:
pack long long
cat curve.pem long.pem >authorities.pem
pack chain user -certfile authorities.pem

pack pkcs5-key user -keypbe AES-256-CBC
pack pkcs5-certificate user -certpbe PBE-MD5-DES
pack sha256-mac user -macalg SHA256
pack no-mac user -nomac
pack no-certificate user -nocerts 2>/dev/null
pack no-key user -nokeys 2>/dev/null
pack curve curve
pack three-primes three-primes
pack wide-exponent wide-exponent

wine "$1"
