/*
 * Signs and verifies with RSA keys in two steps: an init checks the mechanism and key and stores
 * both in signing_ or verifying_, and a later call runs on what was stored, by way of RunStep. The
 * plain and the recovering inits share one body, as do Sign and SignRecover, told apart by a
 * Recovery argument. The lambdas given to RunStep cast the key without checking its type, so they
 * rely on the checks of the init. The helpers at the top do the work on lengths, hashes and
 * padding.
 */
#include "pkcs11/session.h"
#include "platform/byte_writer.h"
#include "token/objects/rsa_key_object.h"

namespace qx {
namespace {

// Only SignRaw applies this limit, in bytes of modulus: a 2048-bit key has 256 and passes, a
// 4096-bit key has 512 and gets CKR_KEY_SIZE_RANGE.
constexpr size_t kLongestRawSignature = 260;

// The digest of a hash-and-sign mechanism.
std::optional<CK_MECHANISM_TYPE> DigestOf(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD2_RSA_PKCS:
      return CKM_MD2;
    case CKM_MD5_RSA_PKCS:
      return CKM_MD5;
    case CKM_SHA1_RSA_PKCS:
      return CKM_SHA_1;
    default:
      return std::nullopt;
  }
}

// Whether the signature holds the data itself, so that it can be recovered.
bool SignsDataItself(CK_MECHANISM_TYPE mechanism) {
  return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509;
}

bool HasParameter(const CK_MECHANISM& mechanism) {
  return mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0;
}

// The checks that all four inits open with.
CK_RV BeginInit(Slot* slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE handle,
                std::shared_ptr<Obj_base>& key) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  // The slot may be null here. It is dereferenced only after Find has succeeded, so Find must go
  // on refusing a null slot.
  if (const CK_RV rv = OperationKey::Find(slot, handle, key); rv != CKR_OK) return rv;
  return slot->Card() == nullptr ? CKR_TOKEN_NOT_PRESENT : CKR_OK;
}

CK_RV CheckMechanismAndKey(CK_MECHANISM_TYPE mechanism, bool with_recovery, const Obj_base& key) {
  // CKM_SHA1_RSA_PKCS is known to SignInit and VerifyInit but not to the recovering inits, because
  // a hash does not give its data back.
  const bool known = SignsDataItself(mechanism) || (!with_recovery && DigestOf(mechanism));
  if (!known) return CKR_MECHANISM_INVALID;
  return dynamic_cast<const RsaKeyObject*>(&key) == nullptr ? CKR_KEY_TYPE_INCONSISTENT : CKR_OK;
}

// Signing and checking both build the signed block here, prefix first and hash second; if they
// built it differently, no signature would match.
SecureBytes DigestInfoOf(CK_MECHANISM_TYPE digest, ByteView data) {
  return ByteWriter().Put(DigestInfoPrefix(digest)).Put(ComputeDigest(digest, data)).Finish();
}

StepResult SignRaw(const RsaPrivateKeyObject& key, ByteView data, CallerOutput out) {
  const size_t size = key.GetModulusLength();
  if (size == 0) return GoesOn(CKR_KEY_SIZE_RANGE);
  if (size > kLongestRawSignature) return Ends(CKR_KEY_SIZE_RANGE);
  // Room is judged before the length of the data, so a caller asking for the size gets it even
  // with data that the next line would refuse.
  if (!out.HasRoomFor(size)) return out.AskFor(size);
  if (data.size() > size) return Ends(CKR_DATA_LEN_RANGE);
  return EndWith(key.SignRaw(data), out, CKR_SIGNATURE_INVALID);
}

StepResult SignPkcs1(const CardBase& card, CK_MECHANISM_TYPE mechanism,
                     const RsaPrivateKeyObject& key, ByteView data, CallerOutput out) {
  const size_t size = key.GetModulusLength();
  if (!out.HasRoomFor(size)) return out.AskFor(size);
  if (const std::optional<CK_MECHANISM_TYPE> digest = DigestOf(mechanism)) {
    // The data needs no length check on this path, as a hash has the same size however long its
    // input is.
    return EndWith(key.SignPkcs1(DigestInfoOf(*digest, data)), out, CKR_GENERAL_ERROR);
  }
  // PKCS#1 v1.5 padding takes at least 11 bytes. With that framing and a 256-byte modulus, 245
  // bytes of data pass and 246 give CKR_DATA_LEN_RANGE. If the card has the mechanism itself, only
  // the modulus size limits the data here. The 64-bit sum cannot wrap where size_t has 32 bits.
  const uint64_t framing = card.IsHardwareMechanism(CKM_RSA_PKCS) ? 0 : kPkcs1Framing;
  if (data.size() + framing > size) return Ends(CKR_DATA_LEN_RANGE);
  return EndWith(key.SignPkcs1(data), out, CKR_GENERAL_ERROR);
}

CK_RV CheckSignature(CK_MECHANISM_TYPE mechanism, const RsaKeyObject& key, ByteView data,
                     ByteView signature) {
  // The length must match exactly: for a 256-byte modulus, a signature whose leading zero was
  // dropped has 255 bytes and is refused.
  if (signature.size() != key.GetModulusLength()) return CKR_SIGNATURE_LEN_RANGE;
  if (const std::optional<CK_MECHANISM_TYPE> digest = DigestOf(mechanism)) {
    return key.VerifyPkcs1(signature, DigestInfoOf(*digest, data));
  }
  return mechanism == CKM_RSA_PKCS ? key.VerifyPkcs1(signature, data)
                                   : key.VerifyRaw(signature, data);
}

StepResult RecoverData(CK_MECHANISM_TYPE mechanism, const RsaKeyObject& key, ByteView signature,
                       CallerOutput out) {
  // VerifyInit and VerifyRecoverInit fill the same verifying_, so a hashing mechanism accepted by
  // VerifyInit can arrive here.
  if (!SignsDataItself(mechanism)) return Ends(CKR_MECHANISM_INVALID);
  if (signature.size() != key.GetModulusLength()) return Ends(CKR_SIGNATURE_LEN_RANGE);
  const RsaResult data = mechanism == CKM_RSA_PKCS ? key.VerifyRecoverPkcs1(signature)
                                                   : key.VerifyRecoverRaw(signature);
  // The length is known only once the data is recovered, so asking for the size costs a full
  // recovery. A failed recovery skips this line and is reported by the next one.
  if (data && !out.HasRoomFor(data->size())) return out.AskFor(data->size());
  return EndWith(data, out, CKR_SIGNATURE_INVALID);
}

}  // namespace

// --- Signing ---

CK_RV Session::StartSigning(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE handle,
                            Recovery recovery) {
  Slot* slot = GetSlot();
  std::shared_ptr<Obj_base> key;
  if (const CK_RV rv = BeginInit(slot, mechanism, handle, key); rv != CKR_OK) return rv;
  const bool with_recovery = recovery == Recovery::kWith;
  if (with_recovery && HasParameter(*mechanism)) return CKR_MECHANISM_PARAM_INVALID;
  if (IsLockedAway(*key, *slot)) return CKR_USER_NOT_LOGGED_IN;
  if (!MayStartBeside(kEncrypting)) return CKR_OPERATION_ACTIVE;
  // A failure above this line leaves an earlier signing operation in place; a failure below it
  // leaves none.
  signing_.reset();

  const CK_RV rv = CheckMechanismAndKey(mechanism->mechanism, with_recovery, *key);
  if (rv != CKR_OK) return rv;
  // A card that insists on making its own key pairs signs with no others.
  if (!key->IsToken() && slot->Card()->IsHardwareMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // Signing takes the key's numbers at its start: a public key lacks the private ones, and a key of
  // either kind may lack the public ones.
  const auto* private_key = dynamic_cast<const RsaPrivateKeyObject*>(key.get());
  // This cast is also what entitles FinishSigning to its static_cast to RsaPrivateKeyObject.
  if (private_key == nullptr || !private_key->HasPublicNumbers()) return CKR_GENERAL_ERROR;
  signing_ = {OperationKey(*slot, key), mechanism->mechanism};
  return CKR_OK;
}

CK_RV Session::FinishSigning(CallerInput in, CK_BYTE_PTR out, CK_ULONG_PTR out_length,
                             Recovery recovery) {
  Slot* slot = GetSlot();
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // The step below dereferences the card, so its absence has to be caught before RunStep.
  if (slot->Card() == nullptr) {
    signing_.reset();
    return CKR_DEVICE_ERROR;
  }
  return RunStep(slot, signing_, [&](const SignatureOperation& running, const Obj_base& object) {
    if (in.IsMissing() || out_length == nullptr) return GoesOn(CKR_ARGUMENTS_BAD);
    // An operation begun with SignInit may be finished with SignRecover, so the mechanism is
    // judged again.
    if (recovery == Recovery::kWith && !SignsDataItself(running.mechanism)) {
      return Ends(CKR_MECHANISM_INVALID);
    }
    const auto& key = static_cast<const RsaPrivateKeyObject&>(object);
    const CallerOutput signature(out, *out_length);
    if (running.mechanism == CKM_RSA_X_509) return SignRaw(key, in.View(), signature);
    return SignPkcs1(*slot->Card(), running.mechanism, key, in.View(), signature);
  });
}

CK_RV Session::SignInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return StartSigning(mechanism, key, Recovery::kWithout);
}

CK_RV Session::Sign(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
  return FinishSigning({in, length}, out, out_length, Recovery::kWithout);
}

CK_RV Session::SignRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return StartSigning(mechanism, key, Recovery::kWith);
}

CK_RV Session::SignRecover(const CK_BYTE* in, CK_ULONG length, CK_BYTE_PTR out,
                           CK_ULONG_PTR out_length) {
  return FinishSigning({in, length}, out, out_length, Recovery::kWith);
}

// --- Verifying ---

CK_RV Session::StartVerifying(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE handle,
                              Recovery recovery) {
  Slot* slot = GetSlot();
  std::shared_ptr<Obj_base> key;
  if (const CK_RV rv = BeginInit(slot, mechanism, handle, key); rv != CKR_OK) return rv;
  const bool with_recovery = recovery == Recovery::kWith;
  if (!MayStartBeside(kDecrypting)) return CKR_OPERATION_ACTIVE;
  if (with_recovery && HasParameter(*mechanism)) return CKR_MECHANISM_PARAM_INVALID;
  verifying_.reset();

  const CK_RV rv = CheckMechanismAndKey(mechanism->mechanism, with_recovery, *key);
  if (rv != CKR_OK) return rv;
  // The cast holds because CheckMechanismAndKey has just accepted the key as RSA. Whether it is
  // the public or the private one does not matter, as long as it has its public numbers.
  if (!static_cast<const RsaKeyObject&>(*key).HasPublicNumbers()) return CKR_GENERAL_ERROR;
  verifying_ = {OperationKey(*slot, key), mechanism->mechanism};
  return CKR_OK;
}

CK_RV Session::VerifyInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return StartVerifying(mechanism, key, Recovery::kWithout);
}

CK_RV Session::Verify(const CK_BYTE* in, CK_ULONG length, const CK_BYTE* signature,
                      CK_ULONG signature_length) {
  const CallerInput data(in, length);
  const CallerInput claimed(signature, signature_length);
  return RunStep(
      GetSlot(), verifying_, [&](const SignatureOperation& running, const Obj_base& key) {
        // Every outcome in this step is an Ends: Verify returns no data, so there is no request
        // for a size after which the caller would come back.
        if (data.IsMissing() || claimed.IsMissing()) return Ends(CKR_ARGUMENTS_BAD);
        return Ends(CheckSignature(running.mechanism, static_cast<const RsaKeyObject&>(key),
                                   data.View(), claimed.View()));
      });
}

CK_RV Session::VerifyRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return StartVerifying(mechanism, key, Recovery::kWith);
}

CK_RV Session::VerifyRecover(const CK_BYTE* signature, CK_ULONG signature_length, CK_BYTE_PTR out,
                             CK_ULONG_PTR out_length) {
  const auto recover = [&](const SignatureOperation& running, const Obj_base& key) {
    if (signature == nullptr || out_length == nullptr) return GoesOn(CKR_ARGUMENTS_BAD);
    return RecoverData(running.mechanism, static_cast<const RsaKeyObject&>(key),
                       {signature, signature_length}, {out, *out_length});
  };
  return RunStep(GetSlot(), verifying_, recover);
}

}  // namespace qx
