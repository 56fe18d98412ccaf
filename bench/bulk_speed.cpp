// Encryption and hashing on the host, against the same libcrypto called directly.
#include <openssl/des.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include <array>

#include "bench/bare_mutex.h"
#include "bench/measurements.h"
#include "bench/timing.h"

namespace qx::bench {
namespace {

// Each piece size in use divides the message evenly and is made of whole DES blocks: 16 KiB pieces
// give 64 steps and no remainder. ForEachPiece relies on that, or its last step would run past the
// message.
constexpr size_t kMessageSize = 1024 * 1024;
constexpr size_t kPieceSize = 16 * 1024;
constexpr size_t kDesBlockSize = 8;

// Every way works in place, as CryptoAPI must. A digest overwrites the start of its message.
struct Message {
  explicit Message(size_t size_of_pieces) : piece_size(size_of_pieces) {
    for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<uint8_t>(at % 251);
  }

  template <typename Step>
  void ForEachPiece(Step step) {
    for (size_t at = 0; at < kMessageSize; at += piece_size) {
      if (mutex != nullptr) mutex->LockAndUnlock();
      step(&bytes[at]);
    }
  }
  [[nodiscard]] bool IsWhole() const { return piece_size == kMessageSize; }
  [[nodiscard]] bool IsLast(const uint8_t* piece) const {
    // Compares addresses, so the pointer must be one that ForEachPiece gave. For pieces of 16 KiB
    // the last starts at 1048576 - 16384 = 1032192; a whole message starts at 0 and is its own
    // last piece.
    return piece == &bytes[kMessageSize - piece_size];
  }
  // Leaves out the spare block, where CryptoAPI's padding lands and the direct way writes nothing.
  [[nodiscard]] ByteView View() const { return ByteView(bytes).first(kMessageSize); }

  size_t piece_size;
  const BareMutex* mutex = nullptr;                   // To be taken once for each piece.
  Bytes bytes = Bytes(kMessageSize + kDesBlockSize);  // CryptoAPI always pads.
};

using Way = std::function<void(Message&)>;

ByteView TripleDesKey() { return AsBytes("twenty-four bytes of key"); }
ByteView Rc4Key() { return AsBytes("sixteen byte key"); }

// --- libcrypto ---

void DirectTripleDes(Message& message) {
  std::array<DES_key_schedule, 3> keys{};
  for (size_t index = 0; index < keys.size(); ++index) {
    // Offsets 0, 8 and 16 give the three keys. Each view runs on to the end of the text, but
    // libcrypto reads 8 bytes of it. The unchecked call is needed because plain text lacks the
    // parity bits of a DES key.
    uint8_t* const key = test::In(TripleDesKey().subspan(index * kDesBlockSize));
    DES_set_key_unchecked(reinterpret_cast<DES_cblock*>(key), &keys[index]);
  }
  DES_cblock iv = {};
  message.ForEachPiece([&](uint8_t* piece) {
    // Leaves the last cipher block in iv, so the next piece continues the chain and the pieces
    // give the same result as one whole.
    DES_ede3_cbc_encrypt(piece, piece, static_cast<long>(message.piece_size), &keys.at(0),
                         &keys.at(1), &keys.at(2), &iv, DES_ENCRYPT);
  });
}

void DirectRc4(Message& message) {
  RC4_KEY state;
  RC4_set_key(&state, static_cast<int>(Rc4Key().size()), Rc4Key().data());
  message.ForEachPiece([&](uint8_t* piece) { RC4(&state, message.piece_size, piece, piece); });
}

void DirectSha1(Message& message) {
  SHA_CTX context;
  SHA1_Init(&context);
  message.ForEachPiece([&](uint8_t* piece) { SHA1_Update(&context, piece, message.piece_size); });
  SHA1_Final(message.bytes.data(), &context);
}

// --- PKCS#11 ---

void Pkcs11Encrypt(const User& user, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key,
                   Message& message) {
  EXPECT_EQ(user.p11->C_EncryptInit(user.session, &mechanism, key), CKR_OK);
  // The two functions take the same arguments, but C_Encrypt also ends the operation. That is why
  // a whole message returns before C_EncryptFinal, which would find nothing to finish.
  const auto step = message.IsWhole() ? user.p11->C_Encrypt : user.p11->C_EncryptUpdate;
  // Room on the way in, bytes written on the way out. Neither mechanism pads and a piece is whole
  // blocks, so the value stays the piece size for the next call.
  CK_ULONG length = message.piece_size;
  message.ForEachPiece([&](uint8_t* piece) {
    EXPECT_EQ(step(user.session, piece, message.piece_size, piece, &length), CKR_OK);
  });
  if (message.IsWhole()) return;
  length = kDesBlockSize;
  EXPECT_EQ(user.p11->C_EncryptFinal(user.session, &message.bytes[kMessageSize], &length), CKR_OK);
}

void Pkcs11Sha1(const User& user, Message& message) {
  CK_MECHANISM mechanism = {CKM_SHA_1};
  uint8_t* const start = message.bytes.data();
  CK_ULONG length = SHA_DIGEST_LENGTH;
  EXPECT_EQ(user.p11->C_DigestInit(user.session, &mechanism), CKR_OK);
  if (message.IsWhole()) {
    EXPECT_EQ(user.p11->C_Digest(user.session, start, kMessageSize, start, &length), CKR_OK);
    return;
  }
  message.ForEachPiece([&](uint8_t* piece) {
    EXPECT_EQ(user.p11->C_DigestUpdate(user.session, piece, message.piece_size), CKR_OK);
  });
  EXPECT_EQ(user.p11->C_DigestFinal(user.session, start, &length), CKR_OK);
}

// --- CryptoAPI ---

void CryptoApiEncrypt(HCRYPTKEY key, Message& message) {
  message.ForEachPiece([&](uint8_t* piece) {
    DWORD length = message.piece_size;
    // The extra room is for the padding of the last piece, which falls in the spare block. Earlier
    // pieces are not final and leave the first bytes of the next piece alone.
    const DWORD capacity = length + kDesBlockSize;
    EXPECT_TRUE(CryptEncrypt(key, 0, message.IsLast(piece), 0, piece, &length, capacity));
  });
}

void CryptoApiSha1(const User& user, Message& message) {
  test::HashHandle hash;
  EXPECT_TRUE(CryptCreateHash(user.context, CALG_SHA1, 0, 0, hash.Out()));
  message.ForEachPiece(
      [&](uint8_t* piece) { EXPECT_TRUE(CryptHashData(hash, piece, message.piece_size, 0)); });
  DWORD length = SHA_DIGEST_LENGTH;
  EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, message.bytes.data(), &length, 0));
}

// --- Comparing ---

struct Comparison {
  std::string name;
  Way direct;
  Way through_dll;
  size_t other_calls;  // Besides one for each piece.
};

// Every call takes the slot's mutex. Under Wine, whose mutexes live in a server process, that alone
// can cost as much as a piece. So a miss is followed by the speed against a libcrypto that takes as
// many locks: 1 there means that they are the whole reason.
void Compare(Table& table, const Comparison& ways, size_t piece_size, Target target) {
  Message ours(piece_size);
  Message theirs(piece_size);
  const auto through_dll = [&] { ways.through_dll(ours); };
  const auto direct = [&] { ways.direct(theirs); };
  // The results are compared before any timing. Later runs work on their own output, and an RC4
  // key of CryptoAPI goes on in its key stream where DirectRc4 starts again.
  through_dll();
  direct();
  EXPECT_TRUE(SameBytes(ours.View(), theirs.View())) << ways.name << " gives another result";

  // Direct time over DLL time is the DLL's speed: 19 ms against 20 ms gives 0.95.
  const Ratio speed = TimeRatio(direct, through_dll);
  table.AddRatio(ways.name, speed, target);
  if (target.IsMetBy(speed.value)) return;

  const BareMutex mutex;
  // `direct` refers to `theirs`, so from here on it takes the mutex before each piece. `ours`
  // keeps none, as the DLL takes its own.
  theirs.mutex = &mutex;
  const auto direct_with_locks = [&] {
    mutex.LockAndUnlock(ways.other_calls);
    direct();
  };
  const size_t locks = kMessageSize / piece_size + ways.other_calls;
  table.AddRemark("  against libcrypto plus its " + std::to_string(locks) + " locks",
                  TimeRatio(direct_with_locks, through_dll));
}

// The keys are new each time, since CryptoAPI cannot rewind the key stream of RC4.
void AddRows(Table& table, const User& user, size_t piece_size, Target target) {
  const CK_OBJECT_HANDLE des = user.Create(test::SecretKeyTemplate(CKK_DES3, TripleDesKey()));
  const CK_OBJECT_HANDLE rc4 = user.Create(test::SecretKeyTemplate(CKK_RC4, Rc4Key()));
  const test::KeyHandle imported_des = user.ImportSessionKey(CALG_3DES, TripleDesKey());
  const test::KeyHandle imported_rc4 = user.ImportSessionKey(CALG_RC4, Rc4Key());
  DES_cblock iv = {};
  // Holds a pointer to iv, as does each copy passed to Pkcs11Encrypt, so iv must outlive the
  // comparisons. It must also equal the IV in DirectTripleDes.
  const CK_MECHANISM cbc = {CKM_DES3_CBC, iv, sizeof iv};

  // For a whole message this is the init alone, since C_Encrypt is the one piece. Otherwise it is
  // init and final: 64 + 2 = 66 locks for pieces of 16 KiB. CryptoAPI encryption has 0, because
  // its key is imported beforehand.
  const size_t init_and_final = piece_size == kMessageSize ? 1 : 2;

  const std::array<Comparison, 6> comparisons = {{
      {"3DES-CBC, PKCS#11", DirectTripleDes, [&](Message& m) { Pkcs11Encrypt(user, cbc, des, m); },
       init_and_final},
      {"3DES-CBC, CryptoAPI", DirectTripleDes,
       [&](Message& m) { CryptoApiEncrypt(imported_des, m); }, 0},
      {"RC4, PKCS#11", DirectRc4, [&](Message& m) { Pkcs11Encrypt(user, {CKM_RC4}, rc4, m); },
       init_and_final},
      {"RC4, CryptoAPI", DirectRc4, [&](Message& m) { CryptoApiEncrypt(imported_rc4, m); }, 0},
      {"SHA-1, PKCS#11", DirectSha1, [&](Message& m) { Pkcs11Sha1(user, m); }, init_and_final},
      {"SHA-1, CryptoAPI", DirectSha1, [&](Message& m) { CryptoApiSha1(user, m); }, 3},
  }};
  for (const Comparison& ways : comparisons) Compare(table, ways, piece_size, target);
}

}  // namespace

void MeasureBulkSpeed(Table& table, const User& user) {
  table.StartSection("Speed over 1 MiB, where libcrypto called directly is 1");
  AddRows(table, user, kMessageSize, AtLeast(0.95));
  table.StartSection("The same in pieces of 16 KiB");
  AddRows(table, user, kPieceSize, AtLeast(0.8));
}

}  // namespace qx::bench
