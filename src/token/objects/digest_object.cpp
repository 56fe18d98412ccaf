#include "token/objects/digest_object.h"

#include <openssl/md2.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <array>

namespace qx {
namespace {

template <typename Context, auto InitContext, auto UpdateContext, auto FinishContext, size_t Size>
class LibcryptoDigest final : public DigestObject {
 public:
  LibcryptoDigest() { Init(); }
  // The context holds the last bytes of the data, which may be a password.
  ~LibcryptoDigest() override { Wipe(MutableBytesOf(context_)); }

  void Init() override { InitContext(&context_); }
  void Update(ByteView data) override { UpdateContext(&context_, data.data(), data.size()); }
  void Final(MutableByteView out) override {
    if (out.size() < Size) return;
    FinishContext(out.data(), &context_);
  }
  [[nodiscard]] size_t DigestSize() const override { return Size; }

 private:
  Context context_{};
};

using Md2DigestObject =
    LibcryptoDigest<MD2_CTX, MD2_Init, MD2_Update, MD2_Final, MD2_DIGEST_LENGTH>;
using Md5DigestObject =
    LibcryptoDigest<MD5_CTX, MD5_Init, MD5_Update, MD5_Final, MD5_DIGEST_LENGTH>;
using Sha1DigestObject =
    LibcryptoDigest<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, SHA_DIGEST_LENGTH>;

constexpr auto kMd2Prefix =
    std::to_array<uint8_t>({0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                            0x02, 0x02, 0x05, 0x00, 0x04, 0x10});
constexpr auto kMd5Prefix =
    std::to_array<uint8_t>({0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                            0x02, 0x05, 0x05, 0x00, 0x04, 0x10});
constexpr auto kSha1Prefix = std::to_array<uint8_t>(
    {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14});

template <typename Digest>
std::unique_ptr<DigestObject> Start() {
  return std::make_unique<Digest>();
}

struct DigestKind {
  CK_MECHANISM_TYPE mechanism;
  std::unique_ptr<DigestObject> (*start)();
  ByteView prefix;
};

constexpr std::array<DigestKind, 3> kKinds = {{
    {CKM_MD2, Start<Md2DigestObject>, kMd2Prefix},
    {CKM_MD5, Start<Md5DigestObject>, kMd5Prefix},
    {CKM_SHA_1, Start<Sha1DigestObject>, kSha1Prefix},
}};

const DigestKind* FindKind(CK_MECHANISM_TYPE mechanism) {
  const auto* const found = std::ranges::find(kKinds, mechanism, &DigestKind::mechanism);
  return found == kKinds.end() ? nullptr : found;
}

}  // namespace

std::unique_ptr<DigestObject> DigestObject::Make(CK_MECHANISM_TYPE mechanism) {
  const DigestKind* kind = FindKind(mechanism);
  return kind == nullptr ? nullptr : kind->start();
}

Bytes ComputeDigest(CK_MECHANISM_TYPE mechanism, ByteView data) {
  const std::unique_ptr<DigestObject> digest = DigestObject::Make(mechanism);
  if (!digest) return {};
  Bytes value(digest->DigestSize());
  digest->Update(data);
  digest->Final(value);
  return value;
}

ByteView DigestInfoPrefix(CK_MECHANISM_TYPE mechanism) {
  const DigestKind* kind = FindKind(mechanism);
  return kind == nullptr ? ByteView() : kind->prefix;
}

}  // namespace qx
