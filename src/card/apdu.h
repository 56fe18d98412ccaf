// Card commands in the ISO/IEC 7816-4 short form, with secure messaging, and their answers.
// No state, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "card/des.h"
#include "platform/bytes.h"

namespace qx {

inline constexpr uint16_t SW_SUCCESS = 0x9000;

// Status values of the driver's own, for a command that got no usable answer.
inline constexpr uint16_t SW_TRANSPORT_FAILED = 0xFFFF;
inline constexpr uint16_t SW_ENCODING_FAILED = 0xFFFE;
inline constexpr uint16_t SW_REPLY_TOO_LONG = 0xFFFD;

constexpr bool IsTransportStatus(uint16_t status) { return status >= SW_REPLY_TOO_LONG; }

inline constexpr size_t kMaxReplySize = 260;

enum class SmMode : uint8_t { kPlain = 0, kMac = 1, kEncryptAndMac = 2 };

struct ApduHeader {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
};

// A command. It does not own its data or its key.
struct Apdu {
  ApduHeader header;
  ByteView data;
  // The most data that the answer may hold, or 0 for any amount. It is sent only with a plain
  // command that has no data of its own.
  size_t le = 0;
  SmMode mode = SmMode::kPlain;
  ByteView key;  // 8 bytes for DES, 16 for two-key triple DES.
};

struct CardAnswer {
  uint16_t status = SW_TRANSPORT_FAILED;
  SecureBytes data;

  [[nodiscard]] bool Ok() const { return status == SW_SUCCESS; }
};

// `challenge` is the initial value of the MAC. Gives nothing for a command that does not fit the
// short form, or whose key has the wrong length.
[[nodiscard]] std::optional<SecureBytes> EncodeApdu(const Apdu& apdu, const DesBlock& challenge);

// Splits the reply to a command with the given `le` into data and status word.
[[nodiscard]] CardAnswer ParseAnswer(ByteView reply, size_t le);

}  // namespace qx
