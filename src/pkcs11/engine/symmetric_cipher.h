// An encryption or decryption with a secret key: the cipher, its IV and the bytes that wait for the
// next piece. The output may overlap the input. A call that fails leaves all three as they were.
//
// The caller holds the mutex of the key's slot.
#pragma once

#include <memory>

#include "pkcs11/engine/cipher_mechanism.h"
#include "pkcs11/engine/step.h"

namespace qx {

class SymmetricCipher {
 public:
  SymmetricCipher(const CipherSettings& settings, std::unique_ptr<Cipher> cipher);

  StepResult Whole(CallerInput in, CallerOutput out);
  StepResult Update(CallerInput in, CallerOutput out);
  StepResult Final(CallerOutput out);

 private:
  [[nodiscard]] bool IsPadded() const { return mechanism_.mode == CipherMode::kCbcPad; }
  [[nodiscard]] bool AddsPadding() const { return IsPadded() && encrypting_; }
  [[nodiscard]] bool RemovesPadding() const { return IsPadded() && !encrypting_; }

  [[nodiscard]] CK_RV CheckWholeInput(CallerInput in) const;
  StepResult EncryptAndPad(ByteView in, CallerOutput out);
  StepResult DecryptAndUnpad(ByteView in, CallerOutput out);
  StepResult FinalEncryptedBlock(CallerOutput out);
  StepResult FinalDecryptedBlock(CallerOutput out);

  [[nodiscard]] size_t BlockSize() const { return mechanism_.BlockSize(); }
  [[nodiscard]] uint64_t WholeBlocksOf(uint64_t size) const { return size - size % BlockSize(); }
  [[nodiscard]] SecureBytes Padded(ByteView rest) const;
  // Runs the cipher over `head` and then `body`, which together are as long as `out`.
  [[nodiscard]] CK_RV Transform(ByteView head, ByteView body, MutableByteView out, Iv& iv);

  CipherMechanism mechanism_;
  bool encrypting_;
  std::unique_ptr<Cipher> cipher_;
  Iv iv_;
  // Less than a block. A padded decryption holds back one block more: it may be the last.
  SecureBytes pending_;
};

}  // namespace qx
