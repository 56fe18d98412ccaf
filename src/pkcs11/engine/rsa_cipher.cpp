/*
 * Sizes the output from the modulus, answers a caller without room, and only then uses the key.
 * Such an answer keeps the operation running, so the call can be repeated with a larger buffer;
 * once the key has been used, EndWith ends the operation with or without a result. The PKCS#1
 * paths split their input with PieceByPiece, while the raw ones pass it on as one block.
 */
#include "pkcs11/engine/rsa_cipher.h"

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

namespace qx {
namespace {

// Joins the results of `operation` on each piece of `in`. An empty input is one piece.
template <typename Operation>
RsaResult PieceByPiece(ByteView in, size_t piece_size, Operation operation) {
  // piece_size must not be 0, or the loop would make no progress; both callers turn away a modulus
  // of kPkcs1Overhead or less beforehand.
  ByteReader pieces(in);
  ByteWriter joined;
  do {
    const RsaResult result = operation(pieces.Take(std::min(piece_size, pieces.Remaining())));
    if (!result) return std::nullopt;
    joined.Put(*result);
  } while (!pieces.AtEnd());
  return joined.Finish();
}

StepResult EncryptRaw(const RsaKeyObject& key, CallerInput in, CallerOutput out) {
  if (in.IsMissing()) return GoesOn(CKR_ARGUMENTS_BAD);
  const size_t block_size = key.GetModulusLength();
  if (!out.HasRoomFor(block_size)) return out.AskFor(block_size);
  return EndWith(key.EncryptRaw(in.View()), out, CKR_GENERAL_ERROR);
}

StepResult DecryptRaw(const RsaPrivateKeyObject& key, CallerInput in, CallerOutput out) {
  const size_t block_size = key.GetModulusLength();
  // Room is checked first, so a length query is answered even with a null input.
  if (!out.HasRoomFor(block_size)) return out.AskFor(block_size);
  if (in.IsNull()) return Ends(CKR_ENCRYPTED_DATA_INVALID);
  if (in.Size() != block_size) return Ends(CKR_ENCRYPTED_DATA_LEN_RANGE);
  return EndWith(key.DecryptRaw(in.View()), out, CKR_ENCRYPTED_DATA_INVALID);
}

StepResult EncryptPkcs1(const RsaKeyObject& key, CallerInput in, CallerOutput out) {
  const size_t block_size = key.GetModulusLength();
  if (block_size <= kPkcs1Overhead) return Ends(CKR_KEY_SIZE_RANGE);
  const size_t piece_size = block_size - kPkcs1Overhead;
  // Rounds up, with 0 set apart because 0 - 1 would wrap round. If piece_size were 100, then 100
  // bytes would take 1 block, 101 would take 2, and an empty message still 1.
  const uint64_t blocks = in.Size() == 0 ? 1 : (in.Size() - 1) / piece_size + 1;
  if (!out.HasRoomFor(blocks * block_size)) return out.AskFor(blocks * block_size);
  if (in.IsNull()) return Ends(CKR_GENERAL_ERROR);

  const auto encrypt = [&](ByteView piece) { return key.EncryptPkcs1(piece); };
  return EndWith(PieceByPiece(in.View(), piece_size, encrypt), out, CKR_GENERAL_ERROR);
}

StepResult DecryptPkcs1(const RsaPrivateKeyObject& key, CallerInput in, CallerOutput out) {
  if (in.IsMissing()) return GoesOn(CKR_ARGUMENTS_BAD);
  const size_t block_size = key.GetModulusLength();
  if (block_size <= kPkcs1Overhead) return Ends(CKR_KEY_SIZE_RANGE);
  const size_t blocks = in.Size() / block_size;
  const size_t estimate = blocks == 0 ? block_size - kPkcs1Framing : blocks * block_size;
  if (out.IsQuery()) return out.AskFor(estimate);
  if (blocks == 0 || in.Size() % block_size != 0) return Ends(CKR_DATA_LEN_RANGE);
  // The plaintext is shorter than the estimate, so a buffer below the quoted length can do. Two
  // blocks of 128 bytes are quoted as 256, but need only 256 less twice kPkcs1Overhead.
  if (!out.HasRoomFor(blocks * (block_size - kPkcs1Overhead))) return out.AskFor(estimate);

  const auto decrypt = [&](ByteView block) { return key.DecryptPkcs1(block); };
  return EndWith(PieceByPiece(in.View(), block_size, decrypt), out, CKR_GENERAL_ERROR);
}

}  // namespace

StepResult RsaEncrypt(CK_MECHANISM_TYPE mechanism, const RsaKeyObject& key, CallerInput in,
                      CallerOutput out) {
  return mechanism == CKM_RSA_PKCS ? EncryptPkcs1(key, in, out) : EncryptRaw(key, in, out);
}

StepResult RsaDecrypt(CK_MECHANISM_TYPE mechanism, const RsaPrivateKeyObject& key, CallerInput in,
                      CallerOutput out) {
  return mechanism == CKM_RSA_PKCS ? DecryptPkcs1(key, in, out) : DecryptRaw(key, in, out);
}

}  // namespace qx
