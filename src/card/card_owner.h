// What a card needs from the slot that holds it. The slot's mutex is held during every call.
#pragma once

#include <cstdint>

#include "platform/cryptoki.h"

namespace qx {

class CardOwner {
 public:
  [[nodiscard]] virtual CK_SLOT_ID Id() const = 0;

  // How many tokens had left this slot before the present one came. It is the same in every
  // process, and keeps this token's caches apart from those of its predecessor.
  [[nodiscard]] virtual uint32_t Generation() const = 0;

  virtual void Logout() = 0;

  // Tells the other processes; `code` is a SLOT_EVENT_ value.
  virtual void PostNotice(uint32_t code, uint32_t param) = 0;

 protected:
  ~CardOwner() = default;
};

}  // namespace qx
