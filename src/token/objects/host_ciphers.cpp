#include <openssl/des.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include "platform/byte_reader.h"
#include "token/objects/cipher.h"

namespace qx {
namespace {

static_assert(DES_ENCRYPT == RC2_ENCRYPT && DES_DECRYPT == RC2_DECRYPT);

// libcrypto declares even the DES blocks that it only reads as writable.
DES_cblock* DesBlock(const uint8_t* bytes) {
  return reinterpret_cast<DES_cblock*>(const_cast<uint8_t*>(bytes));
}

// Parity bits and weak keys are the key owner's business.
void SetDesKey(ByteView key, DES_key_schedule& schedule) {
  DES_set_key_unchecked(DesBlock(key.data()), &schedule);
}

// Each of these is a key schedule with libcrypto's two functions for it.
struct Des {
  DES_key_schedule schedule;

  void SetKey(const CipherKeying& keying) { SetDesKey(keying.key, schedule); }
  void Ecb(const uint8_t* in, uint8_t* out, int direction) {
    DES_ecb_encrypt(DesBlock(in), DesBlock(out), &schedule, direction);
  }
  void Cbc(const uint8_t* in, uint8_t* out, long length, uint8_t* iv, int direction) {
    DES_ncbc_encrypt(in, out, length, &schedule, DesBlock(iv), direction);
  }
};

struct TripleDes {
  DES_key_schedule k1;
  DES_key_schedule k2;
  DES_key_schedule k3;

  void SetKey(const CipherKeying& keying) {
    ByteReader keys(keying.key);
    for (DES_key_schedule* schedule : {&k1, &k2, &k3}) {
      SetDesKey(keys.Take(sizeof(DES_cblock)), *schedule);
    }
  }
  void Ecb(const uint8_t* in, uint8_t* out, int direction) {
    DES_ecb3_encrypt(DesBlock(in), DesBlock(out), &k1, &k2, &k3, direction);
  }
  void Cbc(const uint8_t* in, uint8_t* out, long length, uint8_t* iv, int direction) {
    DES_ede3_cbc_encrypt(in, out, length, &k1, &k2, &k3, DesBlock(iv), direction);
  }
};

struct Rc2 {
  RC2_KEY schedule;

  void SetKey(const CipherKeying& keying) {
    RC2_set_key(&schedule, static_cast<int>(keying.key.size()), keying.key.data(),
                static_cast<int>(keying.rc2_effective_bits));
  }
  void Ecb(const uint8_t* in, uint8_t* out, int direction) {
    RC2_ecb_encrypt(in, out, &schedule, direction);
  }
  void Cbc(const uint8_t* in, uint8_t* out, long length, uint8_t* iv, int direction) {
    RC2_cbc_encrypt(in, out, length, &schedule, iv, direction);
  }
};

template <typename Algorithm>
class HostBlockCipher final : public Cipher {
 public:
  explicit HostBlockCipher(const CipherKeying& keying)
      : direction_(keying.direction == CipherDirection::kEncrypt ? DES_ENCRYPT : DES_DECRYPT) {
    algorithm_.SetKey(keying);
  }
  ~HostBlockCipher() override { Wipe(MutableBytesOf(algorithm_)); }

  CK_RV Transform(ByteView in, MutableByteView out, MutableByteView iv) override {
    if (iv.empty()) {
      for (size_t at = 0; at < in.size(); at += kHostBlockSize) {
        algorithm_.Ecb(&in[at], &out[at], direction_);
      }
    } else {
      algorithm_.Cbc(in.data(), out.data(), static_cast<long>(in.size()), iv.data(), direction_);
    }
    return CKR_OK;
  }

 private:
  Algorithm algorithm_{};
  int direction_;
};

class Rc4Cipher final : public Cipher {
 public:
  explicit Rc4Cipher(ByteView key) {
    RC4_set_key(&state_, static_cast<int>(key.size()), key.data());
  }
  ~Rc4Cipher() override { Wipe(MutableBytesOf(state_)); }

  CK_RV Transform(ByteView in, MutableByteView out, MutableByteView /*iv*/) override {
    RC4(&state_, in.size(), in.data(), out.data());
    return CKR_OK;
  }

 private:
  RC4_KEY state_{};
};

}  // namespace

std::unique_ptr<Cipher> MakeDesCipher(const CipherKeying& keying) {
  return std::make_unique<HostBlockCipher<Des>>(keying);
}

std::unique_ptr<Cipher> MakeTripleDesCipher(const CipherKeying& keying) {
  return std::make_unique<HostBlockCipher<TripleDes>>(keying);
}

std::unique_ptr<Cipher> MakeRc2Cipher(const CipherKeying& keying) {
  return std::make_unique<HostBlockCipher<Rc2>>(keying);
}

std::unique_ptr<Cipher> MakeRc4Cipher(const CipherKeying& keying) {
  return std::make_unique<Rc4Cipher>(keying.key);
}

}  // namespace qx
