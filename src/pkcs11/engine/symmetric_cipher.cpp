/*
 * Runs a symmetric cipher over a message, either at once through Whole or in pieces through Update
 * and Final. Update passes on whole blocks and keeps the rest in pending_, which Final then pads,
 * unpads or refuses. The cipher is reached only through Transform, which sorts out overlapping
 * buffers and advances the IV it is given. Steps that may fail and leave the operation running
 * work on a copy of iv_, so that a repeated call starts from the same chain.
 */
#include "pkcs11/engine/symmetric_cipher.h"

#include <cstring>
#include <functional>

#include "pkcs11/block_padding.h"
#include "platform/byte_writer.h"

namespace qx {
namespace {

bool AreSameOrApart(ByteView a, ByteView b) {
  // The built-in operator gives no reliable order for pointers into unrelated buffers;
  // std::less_equal does.
  const std::less_equal<> not_after;
  return a.data() == b.data() || not_after(a.data() + a.size(), b.data()) ||
         not_after(b.data() + b.size(), a.data());
}

bool IsUniform(ByteView bytes) {
  return std::ranges::adjacent_find(bytes, std::not_equal_to()) == bytes.end();
}

}  // namespace

SymmetricCipher::SymmetricCipher(const CipherSettings& settings, std::unique_ptr<Cipher> cipher)
    : mechanism_(settings.mechanism),
      encrypting_(settings.direction == CipherDirection::kEncrypt),
      cipher_(std::move(cipher)),
      iv_(settings.iv) {}

CK_RV SymmetricCipher::Transform(ByteView head, ByteView body, MutableByteView out, Iv& iv) {
  if (out.empty()) return CKR_OK;
  const MutableByteView chain = MutableByteView(iv).first(mechanism_.IsChained() ? BlockSize() : 0);
  if (head.empty() && AreSameOrApart(body, out)) return cipher_->Transform(body, out, chain);

  // The output could overtake the input, so the input is first lined up where the output goes.
  if (!body.empty()) std::memmove(out.last(body.size()).data(), body.data(), body.size());
  // head goes in second, since it may land on a body that has not moved yet. With 3 pending bytes
  // and 13 new ones, body moves to offsets 3 to 15 and head fills 0 to 2.
  std::ranges::copy(head, out.begin());
  return cipher_->Transform(out, out, chain);
}

SecureBytes SymmetricCipher::Padded(ByteView rest) const {
  SecureBytes block(BlockSize());
  std::ranges::copy(rest, block.begin());
  // An empty rest yields a whole block of padding; 3 bytes in a block of 8 are followed by five
  // bytes of value 5.
  PadBlock(block, rest.size());
  return block;
}

// --- A message in one call ---

CK_RV SymmetricCipher::CheckWholeInput(CallerInput in) const {
  const bool needs_data = mechanism_.IsVendor() || RemovesPadding();
  if (needs_data && (in.IsNull() || (in.Size() == 0 && !AddsPadding()))) return CKR_DATA_INVALID;
  if (!AddsPadding() && in.Size() % BlockSize() != 0) return CKR_DATA_LEN_RANGE;
  return in.IsMissing() ? CKR_ARGUMENTS_BAD : CKR_OK;
}

StepResult SymmetricCipher::Whole(CallerInput in, CallerOutput out) {
  if (const CK_RV rv = CheckWholeInput(in); rv != CKR_OK) return GoesOn(rv);

  // A message that fills its last block gains another: with blocks of 8, 13 bytes become 16, and
  // 16 become 24.
  const uint64_t size = AddsPadding() ? WholeBlocksOf(in.Size()) + BlockSize() : in.Size();
  if (!out.HasRoomFor(size)) {
    // In two of the vendor modes a buffer of length 0 is another way to ask for the length.
    const bool zero_asks = mechanism_.IsVendor() &&
                           (AddsPadding() || (!encrypting_ && mechanism_.mode == CipherMode::kCbc));
    return zero_asks && out.Room() == 0 ? out.AsQuery().AskFor(size) : out.AskFor(size);
  }

  if (AddsPadding()) return EncryptAndPad(in.View(), out);
  if (RemovesPadding()) return DecryptAndUnpad(in.View(), out);
  const CK_RV rv = Transform({}, in.View(), out.First(in.Size()), iv_);
  if (rv == CKR_OK) out.SetLength(in.Size());
  return Ends(rv);
}

StepResult SymmetricCipher::EncryptAndPad(ByteView in, CallerOutput out) {
  const auto whole = static_cast<size_t>(WholeBlocksOf(in.size()));
  // Built before any output is written, because the first Transform could overwrite the tail of an
  // overlapping input. iv_ then carries the chain over to this block.
  const SecureBytes last_block = Padded(in.subspan(whole));
  const MutableByteView result = out.First(whole + BlockSize());

  CK_RV rv = Transform({}, in.first(whole), result.first(whole), iv_);
  if (rv == CKR_OK) rv = Transform({}, last_block, result.subspan(whole), iv_);
  if (rv == CKR_OK) out.SetLength(result.size());
  return Ends(rv);
}

StepResult SymmetricCipher::DecryptAndUnpad(ByteView in, CallerOutput out) {
  const MutableByteView padded = out.First(in.size());
  // A copy, because bad padding with a host cipher leaves the operation running, and the next try
  // needs the same IV.
  Iv iv = iv_;
  if (const CK_RV rv = Transform({}, in, padded, iv); rv != CKR_OK) return Ends(rv);

  const std::optional<size_t> length = UnpadBlock(padded, BlockSize());
  // UnpadBlock looks at the last byte alone. Vendor ciphers also want all padding bytes equal, and
  // a mismatch ends the operation.
  if (mechanism_.IsVendor() && !(length && IsUniform(padded.subspan(*length)))) {
    return Ends(CKR_DATA_INVALID);
  }
  if (!length) return GoesOn(CKR_ENCRYPTED_DATA_LEN_RANGE);
  out.SetLength(*length);
  return Ends(CKR_OK);
}

// --- A message in pieces ---

StepResult SymmetricCipher::Update(CallerInput in, CallerOutput out) {
  if (in.IsMissing()) return GoesOn(CKR_ARGUMENTS_BAD);
  const uint64_t total = uint64_t{pending_.size()} + in.Size();
  if (!encrypting_ && mechanism_.mode != CipherMode::kStream &&
      (RemovesPadding() ? in.Size() : total) < BlockSize()) {
    return GoesOn(CKR_ENCRYPTED_DATA_LEN_RANGE);
  }
  // The length check above keeps total - BlockSize() from wrapping round. With blocks of 8, a
  // padded decryption that gets 16 bytes first releases 8 and holds 8; with 20 it releases 8 and
  // holds 12.
  const uint64_t ready = WholeBlocksOf(RemovesPadding() ? total - BlockSize() : total);
  if (!out.HasRoomFor(ready)) return out.AskFor(ready);

  const auto size = static_cast<size_t>(ready);
  const ByteView head = ByteView(pending_).first(std::min(pending_.size(), size));
  const ByteView body = in.View().first(size - head.size());
  // What is left over is saved first, since the output may land on it.
  SecureBytes left_over = ByteWriter()
                              .Put(ByteView(pending_).subspan(head.size()))
                              .Put(in.View().subspan(body.size()))
                              .Finish();
  Iv iv = iv_;
  if (const CK_RV rv = Transform(head, body, out.First(size), iv); rv != CKR_OK) return GoesOn(rv);

  iv_ = iv;
  pending_ = std::move(left_over);
  out.SetLength(size);
  return GoesOn(CKR_OK);
}

StepResult SymmetricCipher::Final(CallerOutput out) {
  if (AddsPadding()) return FinalEncryptedBlock(out);
  // Where no padding is to be removed, pending_ is shorter than a block, so anything left over
  // fails here. A padded decryption passes with exactly one block, or with nothing if it got no
  // data.
  if (pending_.size() % BlockSize() != 0) {
    return GoesOn(encrypting_ ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE);
  }
  if (!pending_.empty()) return FinalDecryptedBlock(out);
  out.SetLength(0);
  return out.IsQuery() ? GoesOn(CKR_OK) : Ends(CKR_OK);
}

StepResult SymmetricCipher::FinalEncryptedBlock(CallerOutput out) {
  if (!out.HasRoomFor(BlockSize())) return out.AskFor(BlockSize());
  SecureBytes block = Padded(pending_);
  Iv iv = iv_;
  if (const CK_RV rv = Transform({}, block, block, iv); rv != CKR_OK) return GoesOn(rv);
  out.Deliver(block);
  return Ends(CKR_OK);
}

// The caller needs room only for what remains without the padding.
StepResult SymmetricCipher::FinalDecryptedBlock(CallerOutput out) {
  if (out.IsQuery()) return out.AskFor(BlockSize());
  // Decrypted aside, since the length is known only afterwards. If 5 bytes of a block of 8 are
  // data, a buffer of 5 is enough; a smaller one is told 8, and pending_ and iv_ stay as they are
  // for another try.
  SecureBytes block(BlockSize());
  Iv iv = iv_;
  if (const CK_RV rv = Transform({}, pending_, block, iv); rv != CKR_OK) return GoesOn(rv);

  const std::optional<size_t> length = UnpadBlock(block, BlockSize());
  if (!length) return GoesOn(CKR_ENCRYPTED_DATA_LEN_RANGE);
  if (!out.HasRoomFor(*length)) return out.AskFor(BlockSize());
  out.Deliver(ByteView(block).first(*length));
  return Ends(CKR_OK);
}

}  // namespace qx
