// Fixed RSA keys, so that no test has to wait for one to be generated.
#pragma once

#include "platform/bytes.h"

namespace qx::test {

// Big-endian numbers without leading zeros. The public exponent is 65537.
struct RsaKey {
  Bytes n;
  Bytes e;
  Bytes d;
  Bytes p;
  Bytes q;
  Bytes dmp1;
  Bytes dmq1;
  Bytes iqmp;
};

inline constexpr size_t kTestKeyCount = 10;

// 1024 bits. Here and in the next two, d is as long as n, and the rest are half as long.
RsaKey TestKey(size_t index = 0);
RsaKey TestKey512();
RsaKey TestKey2048();

// 1024 bits, with a private exponent of only 127 bytes.
RsaKey TestKeyWithShortExponent();

}  // namespace qx::test
