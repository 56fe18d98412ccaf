/*
 * Turns a password-protected PKCS#12 file into a certificate, a CryptoAPI private key blob and the
 * remaining certificates. `ParsePkcs12` gives the calling thread a private libcrypto context, then
 * hands the file to a single-use importer. That finds the password by checking the MAC, opens the
 * safes, flattens their bags and picks out the key before the certificates. The password found and
 * one shrinking iteration budget serve every later decryption, so the MAC check has to come first.
 * Any step that fails ends the parse without a result.
 */
#include "pkcs11/pfx_importer.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <array>
#include <vector>

#include "pkcs11/pkcs8.h"
#include "platform/byte_writer.h"
#include "platform/scope_exit.h"

namespace qx {
namespace {

// `TryPassword` checks the digest before any key derivation. A file without a MAC has no digest,
// so it is refused as well.
constexpr std::array kMacDigests = {NID_sha1, NID_md5};
constexpr std::array kEncryptionSchemes = {
    NID_pbe_WithSHA1And128BitRC4,           NID_pbe_WithSHA1And40BitRC4,
    NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And2_Key_TripleDES_CBC,
    NID_pbe_WithSHA1And128BitRC2_CBC,       NID_pbe_WithSHA1And40BitRC2_CBC,
};

// A file says itself how much work its password takes. This is the limit for all its key
// derivations together: a few seconds, and enough for the million apiece of the keenest exporters.
constexpr long kIterationBudget = 5'000'000;
// The outermost bags use up one level. Bags nested seven deep inside them are still read, and an
// eighth nesting fails the file, even if it is empty.
constexpr int kMaxBagNesting = 8;

// These free the elements along with the stack, which the plain stack free would leave behind.
void FreeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
void FreeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}

using Safes = OpenSslPtr<STACK_OF(PKCS7), FreeSafes>;
using Bags = OpenSslPtr<STACK_OF(PKCS12_SAFEBAG), FreeBags>;
using Provider = OpenSslPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload>;

// A null algorithm matches nothing, so callers can pass on whatever libcrypto gave them for an
// absent field.
bool IsOneOf(const X509_ALGOR* algorithm, std::span<const int> nids) {
  return algorithm != nullptr &&
         std::ranges::find(nids, OBJ_obj2nid(algorithm->algorithm)) != nids.end();
}

// What ties a key to its certificate. Null when the bag has none.
const ASN1_OCTET_STRING* LocalKeyId(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  return id != nullptr && id->type == V_ASN1_OCTET_STRING ? id->value.octet_string : nullptr;
}

// The first call only measures and the second writes. With 900 bytes in `out` and a certificate of
// 700, `out` grows to 1600 and the DER starts at offset 900. `i2d_X509` advances `next`, so that
// pointer no longer marks the start afterwards.
bool AppendDer(const X509& certificate, Bytes& out) {
  const int length = i2d_X509(&certificate, nullptr);
  if (length <= 0) return false;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(length));
  uint8_t* next = &out[start];
  return i2d_X509(&certificate, &next) == length;
}

// Nothing when a number is too long for its field.
std::optional<SecureBytes> MakePrivateKeyBlob(const RsaComponents& key) {
  constexpr uint8_t kPrivateKeyBlob = 7;
  constexpr uint8_t kBlobVersion = 2;
  constexpr uint32_t kRsaKeyExchange = 0xA400;
  // Every width follows from the modulus. For a 2048-bit key, `whole` is 256 bytes and `half` 128,
  // and the header says 2048 bits.
  const size_t whole = key.modulus.size();
  const size_t half = whole / 2;
  const std::array<std::pair<ByteView, size_t>, 8> fields = {{
      {key.public_exponent, sizeof(uint32_t)},
      {key.modulus, whole},
      {key.prime1, half},
      {key.prime2, half},
      {key.exponent1, half},
      {key.exponent2, half},
      {key.coefficient, half},
      {key.private_exponent, whole},
  }};

  ByteWriter blob;
  blob.U8(kPrivateKeyBlob).U8(kBlobVersion).U16Le(0).U32Le(kRsaKeyExchange);
  blob.Put(AsBytes("RSA2")).U32Le(static_cast<uint32_t>(whole * 8));
  // The blob is little-endian, so each number is reversed and its zeros go after it, at the high
  // end. The exponent 65537, bytes 01 00 01, becomes 01 00 01 00. The order of `fields` is the
  // order in the blob.
  for (const auto& [number, width] : fields) {
    if (number.size() > width) return std::nullopt;
    blob.Put(Reversed(number)).Fill(width - number.size(), 0);
  }
  return blob.Finish();
}

// One parse. The bags are first laid out flat and then walked twice, keys before certificates, so
// that their order in the file does not matter.
class PfxImporter {
 public:
  explicit PfxImporter(ByteView password) {
    password_text_ = ByteWriter().Put(AsBytes(TextUpToNul(password))).U8(0).Finish();
  }

  std::optional<PfxContents> Parse(ByteView file) {
    const uint8_t* next = file.data();
    const OpenSslPtr<PKCS12, PKCS12_free> pfx(
        d2i_PKCS12(nullptr, &next, static_cast<long>(file.size())));
    // The order matters: `FindPassword` sets the `password_` that `ParseAuthSafes` decrypts with.
    // `pfx` is gone when `Parse` returns, but the bags belong to `opened_safes_`.
    if (pfx == nullptr || !FindPassword(*pfx) || !ParseAuthSafes(*pfx)) return std::nullopt;
    if (!std::ranges::all_of(bags_, [this](auto* bag) { return ParseKeyBag(bag); }) ||
        !std::ranges::all_of(bags_, [this](auto* bag) { return ParseCertBag(bag); })) {
      return std::nullopt;
    }
    return ExportResults();
  }

 private:
  // As a length, this makes libcrypto measure the password itself, hence the NUL that the
  // constructor appends.
  static constexpr int kUpToNul = -1;

  // To PKCS#12 an empty password and none at all are different keys, and exporters use both.
  bool FindPassword(PKCS12& pfx) {
    const auto* text = reinterpret_cast<const char*>(password_text_.data());
    // Each attempt is charged to the budget. With an empty password and a MAC of 2000 iterations,
    // a failed null attempt followed by the empty text costs 4000.
    return (*text == '\0' && TryPassword(pfx, nullptr)) || TryPassword(pfx, text);
  }

  bool TryPassword(PKCS12& pfx, const char* password) {
    const X509_ALGOR* digest = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, &digest, nullptr, &iterations, &pfx);
    // Set before the outcome is known. After a success it is the variant that matched; after a
    // last failure nothing reads it, since `Parse` stops.
    password_ = password;
    return IsOneOf(digest, kMacDigests) && Spend(iterations) &&
           PKCS12_verify_mac(&pfx, password_, kUpToNul) == 1;
  }

  // An absent count means 1, the default in PKCS#12. Negative, zero and unrepresentable counts
  // fail the first test. After two charges of 2,000,000 only 1,000,000 is left, so a third of that
  // size is refused.
  bool Spend(const ASN1_INTEGER* iterations) {
    const long count = iterations != nullptr ? ASN1_INTEGER_get(iterations) : 1;
    if (count < 1 || count > iterations_left_) return false;
    iterations_left_ -= count;
    return true;
  }

  // Must be asked before each decryption, because libcrypto would run whatever count the file
  // names.
  bool MayDecrypt(const X509_ALGOR* scheme) {
    if (!IsOneOf(scheme, kEncryptionSchemes)) return false;
    const OpenSslPtr<PBEPARAM, PBEPARAM_free> parameters(static_cast<PBEPARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), scheme->parameter)));
    return parameters != nullptr && Spend(parameters->iter);
  }

  bool ParseAuthSafes(const PKCS12& pfx) {
    const Safes safes(PKCS12_unpack_authsafes(&pfx));
    if (safes == nullptr) return false;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
      PKCS7* safe = sk_PKCS7_value(safes.get(), i);
      // Other content types are passed over rather than failing the file.
      if (!PKCS7_type_is_data(safe) && !PKCS7_type_is_encrypted(safe)) continue;
      const Bags& bags = opened_safes_.emplace_back(OpenSafe(safe));
      if (bags == nullptr || !CollectBags(bags.get(), kMaxBagNesting)) return false;
    }
    return true;
  }

  Bags OpenSafe(PKCS7* safe) {
    // Content is optional in the ASN.1, so both this pointer and the ciphertext below may be
    // missing.
    if (safe->d.ptr == nullptr) return nullptr;
    if (PKCS7_type_is_data(safe)) return Bags(PKCS12_unpack_p7data(safe));
    const PKCS7_ENC_CONTENT* content = safe->d.encrypted->enc_data;
    if (content->enc_data == nullptr || !MayDecrypt(content->algorithm)) return nullptr;
    return Bags(PKCS12_unpack_p7encdata(safe, password_, kUpToNul));
  }

  // NOLINTNEXTLINE(misc-no-recursion): `levels_left` bounds it.
  bool CollectBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int levels_left) {
    if (levels_left == 0) return false;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_safeContentsBag) {
        // Only the pointer is kept; nested bags stay owned by the outermost stack.
        bags_.push_back(bag);
      } else if (!CollectBags(PKCS12_SAFEBAG_get0_safes(bag), levels_left - 1)) {
        return false;
      }
    }
    return true;
  }

  bool CarriesKeyId(const PKCS12_SAFEBAG* bag) const {
    const ASN1_OCTET_STRING* id = LocalKeyId(bag);
    return id != nullptr && key_id_ != nullptr && ASN1_OCTET_STRING_cmp(id, key_id_) == 0;
  }

  // The first key that has an id decides which id is ours.
  bool ParseKeyBag(const PKCS12_SAFEBAG* bag) {
    const int type = PKCS12_SAFEBAG_get_nid(bag);
    if (type != NID_keyBag && type != NID_pkcs8ShroudedKeyBag) return true;
    // Given keys with ids 1 and 2, the second is skipped undecrypted and costs no iterations. A
    // key without an id is never taken. A later key with the same id replaces the earlier one.
    if (key_id_ == nullptr) key_id_ = LocalKeyId(bag);
    if (!CarriesKeyId(bag)) return true;
    key_ = type == NID_keyBag ? DecodeRsaPrivateKey(PKCS12_SAFEBAG_get0_p8inf(bag))
                              : DecodeRsaPrivateKey(DecryptKey(bag).get());
    return key_.has_value();
  }

  PrivateKeyInfo DecryptKey(const PKCS12_SAFEBAG* bag) {
    const X509_ALGOR* scheme = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &scheme, nullptr);
    if (!MayDecrypt(scheme)) return nullptr;
    return PrivateKeyInfo(PKCS12_decrypt_skey(bag, password_, kUpToNul));
  }

  bool ParseCertBag(const PKCS12_SAFEBAG* bag) {
    if (PKCS12_SAFEBAG_get_nid(bag) != NID_certBag ||
        PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
      return true;
    }
    const OpenSslPtr<X509, X509_free> certificate(PKCS12_SAFEBAG_get1_cert(bag));
    if (certificate == nullptr) return false;
    if (!CarriesKeyId(bag)) return AppendDer(*certificate, contents_.chain);
    // Of several certificates with the key's id the last wins, and the earlier ones do not move to
    // the chain.
    contents_.certificate.clear();
    return AppendDer(*certificate, contents_.certificate);
  }

  std::optional<PfxContents> ExportResults() {
    if (!key_ || contents_.certificate.empty()) return std::nullopt;
    std::optional<SecureBytes> blob = MakePrivateKeyBlob(*key_);
    if (!blob) return std::nullopt;
    contents_.key_blob = std::move(*blob);
    // Moves the results out, so an importer serves one `Parse`.
    return std::move(contents_);
  }

  // `password_` points into this buffer, which therefore must not change or move after
  // `FindPassword`.
  SecureBytes password_text_;       // With its NUL.
  const char* password_ = nullptr;  // That text, or null for "no password".
  long iterations_left_ = kIterationBudget;
  std::vector<Bags> opened_safes_;  // Own what `bags_` and `key_id_` point to.
  std::vector<const PKCS12_SAFEBAG*> bags_;
  const ASN1_OCTET_STRING* key_id_ = nullptr;
  std::optional<RsaComponents> key_;
  PfxContents contents_;
};

}  // namespace

std::optional<PfxContents> ParsePkcs12(ByteView file, ByteView password) {
  // RC2 and RC4 come from the legacy provider, which nothing else in the process is to see.
  const OpenSslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free> library(OSSL_LIB_CTX_new());
  if (library == nullptr) return std::nullopt;
  const Provider current(OSSL_PROVIDER_load(library.get(), "default"));
  const Provider legacy(OSSL_PROVIDER_load(library.get(), "legacy"));

  // Not every PKCS#12 function takes a context. This default holds for the calling thread only.
  OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(library.get());
  if (previous == nullptr) return std::nullopt;
  // Declared after the context and the providers, so it runs before they are released and the
  // thread never keeps a freed default. Clearing the queue drops errors left by failed attempts,
  // such as the wrong variant of an empty password.
  const ScopeExit restore([&] {
    ERR_clear_error();
    OSSL_LIB_CTX_set0_default(previous);
  });
  return PfxImporter(password).Parse(file);
}

}  // namespace qx
