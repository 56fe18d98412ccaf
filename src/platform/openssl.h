// Ownership of libcrypto objects, and big numbers as bytes.
#pragma once

#include <openssl/bn.h>

#include <memory>

#include "platform/bytes.h"

namespace qx {

template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

// For example OpenSslPtr<X509, X509_free>.
template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<Free>>;

using Bignum = OpenSslPtr<BIGNUM, BN_clear_free>;

// Null when there is no memory.
inline Bignum BytesToBignum(ByteView big_endian) {
  return Bignum(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

// Big-endian, without leading zeros. A missing number gives no bytes.
inline SecureBytes BignumToBytes(const BIGNUM* number) {
  if (number == nullptr) return {};
  SecureBytes bytes(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  return bytes;
}

}  // namespace qx
