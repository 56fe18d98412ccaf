// The algorithms that the provider announces, in the two forms in which CryptoAPI lists them.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/crypto_api.h"
#include "platform/cryptoki.h"

namespace qx {

constexpr PROV_ENUMALGS_EX DescribeAlgorithm(ALG_ID id, std::string_view name, DWORD default_bits,
                                             DWORD min_bits, DWORD max_bits,
                                             std::string_view long_name) {
  PROV_ENUMALGS_EX row = {.aiAlgid = id,
                          .dwDefaultLen = default_bits,
                          .dwMinLen = min_bits,
                          .dwMaxLen = max_bits,
                          .dwNameLen = static_cast<DWORD>(name.size() + 1),
                          .dwLongNameLen = static_cast<DWORD>(long_name.size() + 1)};
  std::ranges::copy(name, row.szName);
  std::ranges::copy(long_name, row.szLongName);
  return row;
}

inline constexpr std::array ProviderAlgorithmTableEx = {
    DescribeAlgorithm(CALG_RC2, "RC2", 40, 8, 1024, "RSA Data Security's RC2"),
    DescribeAlgorithm(CALG_RC4, "RC4", 128, 40, 2048, "RSA Data Security's RC4"),
    DescribeAlgorithm(CALG_DES, "DES", 56, 56, 56, "Data Encryption Standard (DES)"),
    DescribeAlgorithm(CALG_3DES, "3DES", 168, 168, 168, "Three Key Triple DES"),
    DescribeAlgorithm(CALG_SSF33, "SSF33", 128, 128, 128, "SSF33"),
    DescribeAlgorithm(CALG_SCB2, "SCB2", 128, 128, 128, "SCB2"),
    DescribeAlgorithm(CALG_SHA1, "SHA-1", 160, 160, 160, "Secure Hash Algorithm (SHA-1)"),
    DescribeAlgorithm(CALG_MD2, "MD2", 128, 128, 128, "Message Digest 2 (MD2)"),
    DescribeAlgorithm(CALG_MD5, "MD5", 128, 128, 128, "Message Digest 5 (MD5)"),
    DescribeAlgorithm(CALG_SSL3_SHAMD5, "SSL3 SHAMD5", 288, 288, 288, "SSL3 SHAMD5"),
    DescribeAlgorithm(CALG_RSA_SIGN, "RSA_SIGN", 1024, 512, 1024, "RSA Signature"),
    DescribeAlgorithm(CALG_RSA_KEYX, "RSA_KEYX", 1024, 512, 1024, "RSA Key Exchange"),
};

inline constexpr auto ProviderAlgorithmTable = [] {
  std::array<PROV_ENUMALGS, ProviderAlgorithmTableEx.size()> table{};
  std::ranges::transform(ProviderAlgorithmTableEx, table.begin(), [](const PROV_ENUMALGS_EX& full) {
    PROV_ENUMALGS row = {full.aiAlgid, full.dwDefaultLen, full.dwNameLen};
    std::ranges::copy(full.szName, row.szName);
    return row;
  });
  return table;
}();

static_assert(sizeof(PROV_ENUMALGS) == 32);
static_assert(sizeof(PROV_ENUMALGS_EX) == 88);

}  // namespace qx
