// AuxParsePfx. pfx_test.sh makes the files and runs this program beside them. Layouts that the
// openssl command does not write are put together with libcrypto.

#include <gmock/gmock.h>
#include <openssl/pkcs12.h>

#include <fstream>
#include <thread>

#include "support/hex.h"
#include "support/pkcs11_client.h"
#include "support/reference_crypto.h"
#include "support/resource_use.h"

namespace qx::test {
namespace {

// These tests hand PKCS#12 files to AuxParsePfx and compare the result code and all three output
// buffers at once. Parse() makes the call, and TakeOver() copies and frees each buffer, so
// equality with kFailure also proves that nothing was handed out. The first tests load files from
// the working directory. The later ones nest the DER helpers into bags, and FileOf() wraps these
// and adds a valid MAC, so that a refusal is due to the layout and not to the MAC.
struct Parsed {
  CK_RV result = CKR_OK;
  Bytes certificate;
  Bytes key_blob;
  Bytes chain;

  bool operator==(const Parsed&) const = default;
};

const Parsed kFailure = {CKR_GENERAL_ERROR};

Bytes Load(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  // The empty second iterator marks the end of the stream. A missing file is reported above and
  // yields no bytes, and the test runs on.
  return {std::istreambuf_iterator<char>(file), {}};
}

Bytes Joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

Bytes TakeOver(CK_BYTE_PTR buffer, CK_ULONG length) {
  // This runs after failed parses too, so null and zero must go together there as well.
  // LocalFree() returns null on success and accepts null, so an empty buffer needs no special
  // case.
  EXPECT_EQ(buffer == nullptr, length == 0);
  Bytes bytes(buffer, buffer + length);
  EXPECT_EQ(LocalFree(buffer), nullptr);
  return bytes;
}

Parsed Parse(ByteView file, std::string_view password = "secret") {
  PfxParseResult out;
  // Any field that the call leaves unset keeps this junk, and TakeOver() then stumbles over a wild
  // pointer or length instead of seeing a believable zero.
  std::ranges::fill(MutableBytesOf(out), 0xEE);
  const CK_RV result = LoadedModule::Shared().Vendor()->AuxParsePfx(
      file.data(), file.size(), In(password), password.size(), &out);
  return {result, TakeOver(out.certificate, out.certificate_length),
          TakeOver(out.key_blob, out.key_blob_length), TakeOver(out.chain, out.chain_length)};
}

Parsed ContentsOf(const std::string& owner, Bytes chain = {}) {
  return {CKR_OK, Load(owner + ".der"), Load(owner + ".blob"), std::move(chain)};
}

TEST(PfxFiles, EverySchemeOfPkcs12Parses) {
  for (const std::string name :
       {"3DES", "2DES", "RC2-128", "RC2-40", "RC4-128", "RC4-40", "clear", "md5-mac"}) {
    EXPECT_EQ(Parse(Load(name + ".p12")), ContentsOf("user")) << name;
  }
  EXPECT_EQ(Parse(Load("long.p12")), ContentsOf("long"));
}

TEST(PfxFiles, OtherCertificatesComeBackToBack) {
  // The chain has no separators or count. Each certificate's own DER length tells where the next
  // one starts.
  EXPECT_EQ(Parse(Load("chain.p12")),
            ContentsOf("user", Joined(Load("curve.der"), Load("long.der"))));
}

TEST(PfxFiles, ThePasswordMustBeRight) {
  const Bytes file = Load("3DES.p12");
  EXPECT_EQ(Parse(file, "Secret"), kFailure);
  EXPECT_EQ(Parse(file, {}), kFailure);
  // The character after these six is a comma, so the parser has to go by the length it is given
  // and not look for a NUL.
  EXPECT_EQ(Parse(file, std::string_view("secret, no NUL").substr(0, 6)), ContentsOf("user"));
  // The eleven characters are "secret", a NUL and "rest". The password ends at the NUL even though
  // the length reaches further.
  EXPECT_EQ(Parse(file, {"secret\0rest", 11}), ContentsOf("user"));

  const Bytes open_file = Load("empty-password.p12");
  // A default string_view holds a null pointer and "" does not. Both have to open a file whose
  // password is empty.
  EXPECT_EQ(Parse(open_file, {}), ContentsOf("user"));
  EXPECT_EQ(Parse(open_file, ""), ContentsOf("user"));
  EXPECT_EQ(Parse(open_file), kFailure);
}

TEST(PfxFiles, WhatCannotBeImportedFailsWithNothingHandedOut) {
  for (const std::string name :
       {"pkcs5-key", "pkcs5-certificate", "sha256-mac", "no-mac", "no-certificate", "no-key",
        "curve", "three-primes", "wide-exponent"}) {
    EXPECT_EQ(Parse(Load(name + ".p12")), kFailure) << name;
  }
}

TEST(PfxFiles, DamageIsNoticed) {
  const Bytes file = Load("3DES.p12");
  // Places 1, 212, 423 and so on are sampled, each once with a flipped bit and once as the length
  // of a cut-off file. Starting at 0 would make the cut file empty, which is refused as
  // CKR_ARGUMENTS_BAD and not as kFailure.
  for (size_t place = 1; place < file.size(); place += 211) {
    Bytes flipped = file;
    flipped[place] ^= 0x40;
    EXPECT_EQ(Parse(flipped), kFailure) << place;
    EXPECT_EQ(Parse(ByteView(file).first(place)), kFailure) << place;
  }
}

TEST(PfxFiles, ParsesRunSideBySideAndKeepNoMemory) {
  const Bytes file = Load("RC2-40.p12");
  const Parsed expected = ContentsOf("user");
  const auto parse_on_four_threads = [&] {
    // A jthread joins when it is destroyed, so the lambda returns once all four threads are done.
    // The heap is therefore measured with no parse running.
    std::array<std::jthread, 4> threads;
    for (std::jthread& thread : threads) {
      thread = std::jthread([&] {
        EXPECT_EQ(Parse(file, "wrong"), kFailure);
        EXPECT_EQ(Parse(file), expected);
      });
    }
  };
  // This round lets allocations that are made once and kept happen before the first measurement.
  // The wrong password in each thread brings the failure path into the leak check too.
  parse_on_four_threads();
  const size_t heap = HeapBytesInUse();
  parse_on_four_threads();
  // libcrypto's list of threads grows by a few pointers if more of them overlap this time.
  EXPECT_LE(HeapBytesInUse(), heap + 64);
}

TEST(PfxFiles, BadArgumentsAreRefused) {
  const auto parse = LoadedModule::Shared().Vendor()->AuxParsePfx;
  const Bytes file = Load("3DES.p12");
  PfxParseResult out;
  EXPECT_EQ(parse(nullptr, 1, nullptr, 0, &out), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(parse(file.data(), 0, nullptr, 0, &out), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(parse(file.data(), file.size(), nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
  // The buffer holds far fewer characters than the length claims, so the length has to be refused
  // before the password is read.
  EXPECT_EQ(parse(file.data(), file.size(), In("secret"), ~0UL, &out), CKR_ARGUMENTS_BAD);
}

// From here on, DER is written by hand.

Bytes Der(uint8_t tag, std::initializer_list<Bytes> parts) {
  Bytes content;
  for (const Bytes& part : parts) content = Joined(content, part);
  const auto low = static_cast<uint8_t>(content.size());
  const auto high = static_cast<uint8_t>(content.size() >> 8);
  // Lengths below 0x80 take one byte. Longer ones take 0x82 and two bytes, high byte first: 300 is
  // 0x012C and becomes 82 01 2C. Content must stay below 65536 bytes, or the length would lose its
  // upper bits.
  return Joined(content.size() < 0x80 ? Bytes{tag, low} : Bytes{tag, 0x82, high, low}, content);
}

Bytes Sequence(std::initializer_list<Bytes> parts) { return Der(0x30, parts); }
Bytes Octets(const Bytes& bytes) { return Der(0x04, {bytes}); }
Bytes Explicit(const Bytes& value) { return Der(0xA0, {value}); }
Bytes PkcsOid(std::string_view rest) {
  return Der(0x06, {FromHex("2A864886F70D01"), FromHex(rest)});
}

// An `id` of 0 means none.
Bytes Bag(std::string_view type, const Bytes& value, uint8_t id) {
  // A key and a certificate belong together when this one-byte value is the same in both bags. It
  // is built even for 0 and then left out below.
  const Bytes local_key_id = Der(0x31, {Sequence({PkcsOid("0915"), Der(0x31, {Octets({id})})})});
  return Sequence(
      {PkcsOid("0C0A01" + std::string(type)), Explicit(value), id != 0 ? local_key_id : Bytes{}});
}

Bytes KeyBag(const RsaKey& key, uint8_t id) { return Bag("01", ToPkcs8(key), id); }

Bytes CertificateBag(const Bytes& certificate, uint8_t id) {
  return Bag("03", Sequence({PkcsOid("091601"), Explicit(Octets(certificate))}), id);
}

// `bags` may be several encoded bags joined end to end, which then become siblings within this
// one.
Bytes NestedBag(const Bytes& bags) { return Bag("06", Sequence({bags}), 0); }

Bytes DataContent(const Bytes& data) { return Sequence({PkcsOid("0701"), Explicit(Octets(data))}); }

Bytes FileOf(std::initializer_list<Bytes> bags, const char* password = "secret") {
  const Bytes bare =
      Sequence({FromHex("020103"), DataContent(Sequence({DataContent(Sequence(bags))}))});
  const uint8_t* in = bare.data();
  const OpenSslPtr<PKCS12, PKCS12_free> pfx(
      d2i_PKCS12(nullptr, &in, static_cast<long>(bare.size())));
  // A length of -1 makes libcrypto take the password up to its NUL, and a null password stands for
  // none. The null salt has libcrypto choose one.
  EXPECT_EQ(PKCS12_set_mac(pfx.get(), password, -1, nullptr, 0, 1, EVP_sha1()), 1);
  // The first i2d_PKCS12() call only measures. The second writes and moves its pointer past the
  // end, hence the separate `out`.
  Bytes file(static_cast<size_t>(i2d_PKCS12(pfx.get(), nullptr)));
  uint8_t* out = file.data();
  i2d_PKCS12(pfx.get(), &out);
  return file;
}

class PfxLayouts : public testing::Test {
 protected:
  // `own`, `key_bag` and `own_bag` belong to key 0 and share id 1, while `other` belongs to key 1.
  // Members are initialised in this order, so `own` must stay above `own_bag`.
  const Bytes own = MakeCertificate(TestKey(0));
  const Bytes other = MakeCertificate(TestKey(1));
  const Bytes key_bag = KeyBag(TestKey(0), 1);
  const Bytes own_bag = CertificateBag(own, 1);
};

TEST_F(PfxLayouts, TheKeysIdPicksItsCertificateWhateverTheOrder) {
  // This first result is the yardstick for all the other orders. Its certificate is checked on its
  // own, since comparing results with each other would not reveal a wrong choice made every time.
  Parsed expected = Parse(FileOf({key_bag, own_bag}));
  ASSERT_EQ(expected.certificate, own);
  EXPECT_EQ(Parse(FileOf({own_bag, key_bag}, nullptr), {}), expected);

  expected.chain = other;
  const Bytes other_bag = CertificateBag(other, 2);
  EXPECT_EQ(Parse(FileOf({other_bag, own_bag, key_bag})), expected);
  EXPECT_EQ(Parse(FileOf({key_bag, own_bag, other_bag})), expected);
  // With two keys in the file the first one counts. The second is passed over, and its certificate
  // joins the chain.
  EXPECT_EQ(Parse(FileOf({key_bag, own_bag, KeyBag(TestKey(1), 2), other_bag})), expected);
  // The key lies two levels deep here and its certificate at the top, so ids are matched across
  // levels.
  EXPECT_EQ(Parse(FileOf({NestedBag(Joined(other_bag, NestedBag(key_bag))), own_bag})), expected);

  // The certificate does fit this key, but without an id on the key nothing is paired up by
  // guessing.
  EXPECT_EQ(Parse(FileOf({KeyBag(TestKey(0), 0), own_bag})), kFailure);
  EXPECT_EQ(Parse(FileOf({key_bag, other_bag})), kFailure);
}

TEST_F(PfxLayouts, ShortNumbersArePaddedAndLongOnesRefused) {
  RsaKey key = TestKeyWithShortExponent();
  const Bytes blob = Parse(FileOf({KeyBag(key, 1), own_bag})).key_blob;
  ASSERT_EQ(blob.size(), 596U);
  // The exponent fills the last 128 bytes, lowest byte first. Reversed, it must read as one zero
  // and then the 127 bytes of key.d.
  EXPECT_EQ(ToBytes(Reversed(ByteView(blob).last(128))), Joined({0}, key.d));

  // A leading 1 is part of the number and cannot be dropped like a zero, so the prime no longer
  // fits its field.
  key.p.insert(key.p.begin(), 1);
  EXPECT_EQ(Parse(FileOf({KeyBag(key, 1), own_bag})), kFailure);
}

// Without the limits, the first two would run into the test's time-out.
TEST_F(PfxLayouts, AFileCannotAskForEndlessWork) {
  const Bytes two_billion = FromHex("0204 7FFFFFFF");
  const Bytes salt = Octets(Bytes(8));
  const Bytes triple_des = Sequence({PkcsOid("0C0103"), Sequence({salt, two_billion})});
  // The eight salt bytes double as the encrypted key. They need not decrypt to anything, because
  // the iteration count has to be refused first.
  EXPECT_EQ(Parse(FileOf({Bag("02", Sequence({triple_des, salt}), 1), own_bag})), kFailure);

  const Bytes sha1 = Sequence({Sequence({FromHex("0605 2B0E03021A 0500")}), Octets(Bytes(20))});
  const Bytes mac = Sequence({sha1, salt, two_billion});
  // Here the MAC carries the huge count, so the file is put together without FileOf(), which would
  // add a MAC of its own.
  EXPECT_EQ(Parse(Sequence({FromHex("020103"), DataContent(Sequence({})), mac})), kFailure);

  Bytes deep = key_bag;
  // Each level adds 25 bytes, so a thousand add about 25,000 and the lengths still fit the two
  // bytes that Der() writes.
  for (int level = 0; level < 1000; ++level) deep = NestedBag(deep);
  EXPECT_EQ(Parse(FileOf({deep, own_bag})), kFailure);
}

}  // namespace
}  // namespace qx::test
