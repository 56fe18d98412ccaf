// Brackets a long operation with notices to the other processes: one when it begins, and one for
// its success or failure when the scope ends. The caller holds the slot's mutex.
#pragma once

#include "card/card_owner.h"

namespace qx {

class SlotEventNotice {
 public:
  // The two codes after `begin_code` stand for success and failure.
  SlotEventNotice(CardOwner& slot, uint32_t begin_code, uint32_t param = 0)
      : slot_(slot), begin_code_(begin_code), param_(param) {
    slot_.PostNotice(begin_code_, param_);
  }
  SlotEventNotice(const SlotEventNotice&) = delete;
  SlotEventNotice& operator=(const SlotEventNotice&) = delete;
  ~SlotEventNotice() { slot_.PostNotice(begin_code_ + (succeeded_ ? 1 : 2), param_); }

  // Passes the operation's result through. Without this call it counts as failed.
  [[nodiscard]] CK_RV Finish(CK_RV result) {
    succeeded_ = result == CKR_OK;
    return result;
  }

 private:
  CardOwner& slot_;
  uint32_t begin_code_;
  uint32_t param_;
  bool succeeded_ = false;
};

}  // namespace qx
