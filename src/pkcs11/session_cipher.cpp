/*
 * Runs a session's encryption and decryption, with symmetric ciphers or RSA. An init call resolves
 * the key, reads the mechanism's settings and has `Start` build a `CipherOperation`, which the
 * session then keeps. The later calls go through `RunStep` with that operation and its slot: whole
 * messages by way of `RunWhole`, parts by way of `RunUpdate` and `RunFinal`. An operation holds a
 * symmetric cipher unless it is RSA, and the run functions tell the two apart by that.
 */
#include "pkcs11/engine/rsa_cipher.h"
#include "pkcs11/session.h"
#include "token/objects/secret_key_object.h"

namespace qx {
namespace {

// Replaces `operation`, but only if the key suits the mechanism.
CK_RV Start(const Slot& slot, const std::shared_ptr<Obj_base>& key, const CipherSettings& settings,
            std::optional<CipherOperation>& operation) {
  // Built in a local and moved into place as the last step, so every early return leaves the
  // caller's operation untouched.
  CipherOperation started = {OperationKey(slot, key), settings.mechanism.type};
  if (settings.mechanism.mode == CipherMode::kRsa) {
    const auto* rsa = dynamic_cast<const RsaKeyObject*>(key.get());
    if (rsa == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
    // An RSA operation takes the key's numbers at its start, so a key without them fails here.
    if (!rsa->HasPublicNumbers()) return CKR_GENERAL_ERROR;
  } else {
    const auto* secret = dynamic_cast<const SecretKeyObject*>(key.get());
    // Both the class and the type have to fit: a secret key of another cipher's type is refused
    // even if its length would do.
    if (secret == nullptr || secret->KeyType() != settings.mechanism.key_type) {
      return CKR_KEY_TYPE_INCONSISTENT;
    }
    auto cipher = secret->LoadKey(settings.direction, settings.rc2_effective_bits);
    // An empty result means that the value could not be loaded as a key for these settings, and is
    // reported as a matter of size.
    if (!cipher) return CKR_KEY_SIZE_RANGE;
    started.symmetric.emplace(settings, std::move(cipher));
  }
  operation = std::move(started);
  return CKR_OK;
}

// The checks that only decryption needs, made before `Start`. Mechanisms that are neither
// vendor-defined nor RSA pass straight through.
CK_RV CheckDecryptionSupport(const CardBase& card, const CipherMechanism& mechanism,
                             const Obj_base& key) {
  // The card is asked about the mechanism without its padding, so a padded variant stands or falls
  // with the plain one.
  if (mechanism.IsVendor() && !card.IsHardwareMechanism(mechanism.TypeWithoutPadding())) {
    return CKR_MECHANISM_INVALID;
  }
  // `Start` would accept a public key, since it only asks for an `RsaKeyObject`. This refusal
  // keeps one from reaching `RsaDecrypt`; the card's support for CKM_RSA_PKCS decides only which
  // error is given.
  if (mechanism.mode == CipherMode::kRsa &&
      dynamic_cast<const RsaPublicKeyObject*>(&key) != nullptr) {
    return card.IsHardwareMechanism(CKM_RSA_PKCS) ? CKR_FUNCTION_FAILED : CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

// The single-part call. The init has seen to it that an RSA operation has a key of class `RsaKey`.
template <typename RsaKey>
CK_RV RunWhole(Slot* slot, std::optional<CipherOperation>& operation, CallerInput in,
               CK_BYTE_PTR out, CK_ULONG_PTR out_length,
               StepResult (*rsa)(CK_MECHANISM_TYPE, const RsaKey&, CallerInput, CallerOutput)) {
  return RunStep(slot, operation, [&](CipherOperation& running, const Obj_base& key) {
    if (out_length == nullptr) return GoesOn(CKR_ARGUMENTS_BAD);
    const CallerOutput output(out, *out_length);
    if (running.symmetric) return running.symmetric->Whole(in, output);
    // The cast is unchecked. `RsaKey` is deduced from the function passed in, so that function's
    // key class must match what the init admitted; loosening the checks in `Start` or
    // `CheckDecryptionSupport` would break this.
    return rsa(running.mechanism, static_cast<const RsaKey&>(key), in, output);
  });
}

// A multi-part call, which RSA does not have.
template <typename Step>
CK_RV RunPart(Slot* slot, std::optional<CipherOperation>& operation, CK_BYTE_PTR out,
              CK_ULONG_PTR out_length, Step step) {
  return RunStep(slot, operation, [&](CipherOperation& running, const Obj_base& /*key*/) {
    // Comes before the check of `out_length`, so an RSA operation gets this answer even when that
    // pointer is null.
    if (!running.symmetric) return GoesOn(CKR_MECHANISM_INVALID);
    if (out_length == nullptr) return GoesOn(CKR_ARGUMENTS_BAD);
    return step(*running.symmetric, CallerOutput(out, *out_length));
  });
}

CK_RV RunUpdate(Slot* slot, std::optional<CipherOperation>& operation, CallerInput in,
                CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
  return RunPart(slot, operation, out, out_length, [&](SymmetricCipher& cipher, CallerOutput part) {
    return cipher.Update(in, part);
  });
}

CK_RV RunFinal(Slot* slot, std::optional<CipherOperation>& operation, CK_BYTE_PTR out,
               CK_ULONG_PTR out_length) {
  return RunPart(slot, operation, out, out_length,
                 [](SymmetricCipher& cipher, CallerOutput part) { return cipher.Final(part); });
}

}  // namespace

// --- Encryption ---

CK_RV Session::EncryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  Slot* slot = GetSlot();
  std::shared_ptr<Obj_base> object;
  // The code below uses `slot` and `object` without testing them, so it relies on this call to
  // fail when either is missing.
  if (const CK_RV rv = OperationKey::Find(slot, key, object); rv != CKR_OK) return rv;
  if (IsLockedAway(*object, *slot)) return CKR_USER_NOT_LOGGED_IN;

  CipherSettings settings;
  const CK_RV rv = ReadCipherSettings(*mechanism, CipherDirection::kEncrypt, settings);
  if (rv != CKR_OK) return rv;
  // Other mechanisms can start without a card; a chained vendor mechanism cannot.
  if (settings.mechanism.IsVendor() && settings.mechanism.IsChained() && slot->Card() == nullptr) {
    return CKR_DEVICE_ERROR;
  }
  // Until this succeeds, an encryption that is already running stays as it was. `DecryptInit`
  // differs: it drops the old operation before it reads the mechanism.
  return Start(*slot, object, settings, encryption_);
}

CK_RV Session::Encrypt(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                       CK_ULONG_PTR out_length) {
  return RunWhole(GetSlot(), encryption_, {in, length}, out, out_length, RsaEncrypt);
}

CK_RV Session::EncryptUpdate(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                             CK_ULONG_PTR out_length) {
  return RunUpdate(GetSlot(), encryption_, {in, length}, out, out_length);
}

CK_RV Session::EncryptFinal(CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
  // `encryption_` is looked at again after the step, because the step may have ended the
  // operation.
  const CK_RV rv = RunFinal(GetSlot(), encryption_, out, out_length);
  // Told that there is nothing to fetch, many applications never make the second call.
  if (rv == CKR_OK && encryption_ && *out_length == 0) encryption_->drained = true;
  return rv;
}

// Harmless when nothing runs, so it can serve as cleanup on any path.
void Session::AbortEncryption() { encryption_.reset(); }

// --- Decryption ---

CK_RV Session::DecryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  Slot* slot = GetSlot();
  std::shared_ptr<Obj_base> object;
  if (const CK_RV rv = OperationKey::Find(slot, key, object); rv != CKR_OK) return rv;
  if (slot->Card() == nullptr) return CKR_DEVICE_ERROR;
  if (IsLockedAway(*object, *slot)) return CKR_USER_NOT_LOGGED_IN;
  // A running search, encryption, decryption or signature blocks the start, unless a digest or a
  // verification is running too. A drained encryption does not count.
  if (!MayStartBeside(kDigesting | kVerifying)) return CKR_OPERATION_ACTIVE;
  // An old decryption gets this far only beside a digest or a verification. It is dropped now, so
  // a bad mechanism or an unsuitable key leaves the session with no decryption at all.
  decryption_.reset();

  CipherSettings settings;
  CK_RV rv = ReadCipherSettings(*mechanism, CipherDirection::kDecrypt, settings);
  // Dereferences the card, which the test above has shown to be there.
  if (rv == CKR_OK) rv = CheckDecryptionSupport(*slot->Card(), settings.mechanism, *object);
  return rv == CKR_OK ? Start(*slot, object, settings, decryption_) : rv;
}

CK_RV Session::Decrypt(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                       CK_ULONG_PTR out_length) {
  return RunWhole(GetSlot(), decryption_, {in, length}, out, out_length, RsaDecrypt);
}

CK_RV Session::DecryptUpdate(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                             CK_ULONG_PTR out_length) {
  return RunUpdate(GetSlot(), decryption_, {in, length}, out, out_length);
}

CK_RV Session::DecryptFinal(CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
  return RunFinal(GetSlot(), decryption_, out, out_length);
}

void Session::AbortDecryption() { decryption_.reset(); }

}  // namespace qx
