// SSF33 and SCB2. The card does ECB; the chaining is done here.
#include <functional>

#include "card/card_base.h"
#include "token/objects/cipher.h"

namespace qx {
namespace {

// All that differs between the two ciphers. VendorCipher reaches the card's commands through these
// member pointers, so its code is the same for both.
struct VendorAlgorithm {
  using BlockCommand = CK_RV (CardBase::*)(uint8_t, ByteView, MutableByteView);

  uint8_t key_id;  // Where the card holds the key while it works.
  bool needs_login;
  CK_RV (CardBase::*load_key)(uint8_t, ByteView);
  BlockCommand encrypt;
  BlockCommand decrypt;
};

constexpr VendorAlgorithm kSsf33 = {10, true, &CardBase::LoadSsf33Key, &CardBase::Ssf33Encrypt,
                                    &CardBase::Ssf33Decrypt};
constexpr VendorAlgorithm kScb2 = {11, false, &CardBase::LoadScb2Key, &CardBase::Scb2Encrypt,
                                   &CardBase::Scb2Decrypt};

// Stops at the end of the shorter range, so the mask must cover the whole block.
void XorInto(MutableByteView block, ByteView mask) {
  std::ranges::transform(block, mask, block.begin(), std::bit_xor<>());
}

class VendorCipher final : public Cipher {
 public:
  VendorCipher(const VendorAlgorithm& algorithm, const CipherKeying& keying)
      : algorithm_(algorithm),
        host_(keying.host),
        key_(keying.key.begin(), keying.key.end()),
        encrypting_(keying.direction == CipherDirection::kEncrypt) {}

  // With an IV, `in` must be whole blocks and `out` at least as long, or the last subspan would
  // run past the end. The caller's `iv` is updated in place, so the next call continues the chain.
  CK_RV Transform(ByteView in, MutableByteView out, MutableByteView iv) override {
    CardBase* card = host_.Card();
    if (card == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (algorithm_.needs_login && !host_.IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    // Any other operation, in any process, may have loaded its own key since the last call.
    CK_RV rv = (card->*algorithm_.load_key)(algorithm_.key_id, key_);
    if (rv != CKR_OK) return rv;
    // An empty IV selects ECB, where the whole input goes to the card in one command.
    if (iv.empty()) return Ecb(*card, in, out);

    // Stops at the first failure. Blocks done before it are already in `out`, and `iv` has moved
    // on with them.
    for (size_t at = 0; at < in.size() && rv == CKR_OK; at += kVendorBlockSize) {
      rv = CbcBlock(*card, in.subspan(at, kVendorBlockSize), out.subspan(at, kVendorBlockSize), iv);
    }
    return rv;
  }

 private:
  CK_RV Ecb(CardBase& card, ByteView in, MutableByteView out) const {
    const auto command = encrypting_ ? algorithm_.encrypt : algorithm_.decrypt;
    return (card.*command)(algorithm_.key_id, in, out);
  }

  CK_RV CbcBlock(CardBase& card, ByteView in, MutableByteView out, MutableByteView iv) const {
    SecureBytes block(in.begin(), in.end());  // `out` may be the same memory.
    if (encrypting_) XorInto(block, iv);
    if (const CK_RV rv = Ecb(card, block, out); rv != CKR_OK) return rv;
    if (!encrypting_) XorInto(out, iv);
    // The next block is masked with this one's ciphertext. That is the output when encrypting, but
    // the input when decrypting, and `out` may have overwritten that, so it comes from the copy.
    const ByteView ciphertext = encrypting_ ? ByteView(out) : ByteView(block);
    std::ranges::copy(ciphertext, iv.begin());
    return CKR_OK;
  }

  const VendorAlgorithm& algorithm_;
  const ObjectHost& host_;
  // Kept for the life of the cipher, because each Transform loads it into the card again, after
  // the buffer that LoadKey filled is gone.
  SecureBytes key_;
  bool encrypting_;
};

}  // namespace

std::unique_ptr<Cipher> MakeSsf33Cipher(const CipherKeying& keying) {
  return std::make_unique<VendorCipher>(kSsf33, keying);
}

std::unique_ptr<Cipher> MakeScb2Cipher(const CipherKeying& keying) {
  return std::make_unique<VendorCipher>(kScb2, keying);
}

}  // namespace qx
