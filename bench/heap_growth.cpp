// Whether a long day's work leaves anything on the heap. It is done in a second process, so that
// all heaps can be counted, libcrypto's private one included, but nothing of the simulated token.
#include <array>

#include "bench/measurements.h"
#include "support/child_process.h"
#include "support/resource_use.h"

namespace qx::bench {
namespace {

constexpr size_t kOperationsPerRound = 100;
constexpr int kRounds = 100;

using Operation = void (*)(const User&);

void UseSessionObject(const User& user) {
  const CK_OBJECT_HANDLE key = user.Create(test::SecretKeyTemplate(CKK_RC4, user.message));
  EXPECT_EQ(user.Decrypt(key, user.Encrypt(key, user.message, {CKM_RC4}), {CKM_RC4}), user.message);
  EXPECT_EQ(user.Destroy(key), CKR_OK);
}

// Closing the session must take its key and its unfinished search with it.
void AbandonSession(const User& user) {
  test::Pkcs11Client client;
  client.slot = user.slot;
  client.OpenSession();
  user.VerifyThroughPkcs11(
      client.Create(PublicKeyTemplate(user.key) + test::Attrs{{CKA_TOKEN, false}}));
  EXPECT_EQ(client.p11->C_FindObjectsInit(client.session, nullptr, 0), CKR_OK);
  EXPECT_EQ(client.p11->C_CloseSession(client.session), CKR_OK);
}

// libcrypto refuses it, and queues its reasons.
void VerifyForgery(const User& user) {
  const Bytes forgery(user.signature.size(), 0xFF);
  EXPECT_FALSE(CryptVerifySignatureA(HashOf(user.context, user.message), forgery.data(),
                                     forgery.size(), user.exchange_key, nullptr, 0));
}

void UseContext(const User& user) {
  const test::ContextHandle context = test::Acquire(ContainerNameOf(user.context).c_str());
  const test::KeyHandle key = GenKey(context, CALG_3DES);
  EXPECT_EQ(DecryptPiece(key, EncryptPiece(key, user.message)), user.message);
}

void UseTokenObject(const User& user) {
  const CK_OBJECT_HANDLE note = user.Create(test::DataTemplate("note"));
  EXPECT_EQ(user.Set(note, {{CKA_LABEL, "another label"}}), CKR_OK);
  EXPECT_EQ(user.Destroy(note), CKR_OK);
}

void LogInAgain(const User& user) {
  user.Logout();
  user.Login();
}

// These are slow, and come once in a round.
constexpr auto kOnTheCard = std::to_array<Operation>({
    LogInAgain,
    UseTokenObject,
    [](const User& user) { user.SignThroughPkcs11(); },
    [](const User& user) { user.DecryptThroughCryptoApi(); },
});

constexpr auto kOnTheHost = std::to_array<Operation>({
    UseSessionObject,
    AbandonSession,
    VerifyForgery,
    UseContext,
    [](const User& user) { user.VerifyThroughCryptoApi(); },
    [](const User& user) { EXPECT_FALSE(user.Find().empty()); },
    [](const User& user) { EXPECT_EQ(user.Get(user.pair.public_key, CKA_MODULUS), user.key.n); },
    [](const User& user) { EXPECT_NE(user.TokenInfo().flags, 0U); },
});

// Answers each line with a round, and with the heap in use after it.
const ChildRole kMixedOperations("mixed operations", [](const ChildArguments& arguments) {
  EXPECT_EQ(test::Pkcs11Client().p11->C_Initialize(nullptr), CKR_OK);
  const User user(std::stoul(arguments.at(0)));
  while (ReadLineFromParent()) {
    for (const Operation operation : kOnTheCard) operation(user);
    for (size_t done = kOnTheCard.size(); done < kOperationsPerRound; ++done) {
      kOnTheHost[done % kOnTheHost.size()](user);
    }
    WriteLineToParent(std::to_string(HeapBytesInUse()));
  }
});

}  // namespace

void MeasureHeapGrowth(Table& table, CK_SLOT_ID slot) {
  ChildProcess child(kMixedOperations, {std::to_string(slot)});
  const auto heap_after_round = [&] { return std::stol(child.Ask("go on").value()); };

  table.StartSection("Growth of the heap in use after the first 100 operations, in bytes");
  const long first = heap_after_round();
  long last = first;
  for (int round = 1; round < kRounds; ++round) last = heap_after_round();
  table.AddCount("10,000 mixed operations", last - first, AtMost(0));
}

}  // namespace qx::bench
