// What our hid.dll and a simulated token say to each other over the token's pipe. The reply is the
// request, filled in.
#pragma once

#include <array>
#include <cstdint>

namespace qx::sim {

enum class PipeCall : uint32_t { kGetAttributes, kSetFeature, kGetFeature };

struct PipeMessage {
  PipeCall call = PipeCall::kGetAttributes;
  uint32_t number = 0;  // Tells the reply from one that a killed thread left unread.
  uint32_t error = 0;   // A Windows error code.
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::array<uint8_t, 65> report{};
};

}  // namespace qx::sim
