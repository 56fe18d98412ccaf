// Nonsense from outside: in the memory that processes share, which any program may write, and in
// the answers of the card. Calls may fail, but must neither crash nor hang.

#include <gmock/gmock.h>

#include <array>
#include <random>

#include "platform/file_mapping.h"
#include "platform/shared_block.h"
#include "support/csp_test.h"
#include "support/peer.h"
#include "support/reference_crypto.h"
#include "system/stocked_token.h"

namespace qx::test {
namespace {

constexpr Stock kStock;

// What became of the calls of some visits.
struct Outcome {
  int failures = 0;
  int wrong_signatures = 0;
  int keys_stored = 0;

  bool Note(bool succeeded) {
    if (!succeeded) ++failures;
    return succeeded;
  }

  void NoteSignature(size_t key, ByteView data, ByteView signature) {
    if (!ReferenceVerify(TestKey(key), Hash::kSha1, data, signature)) ++wrong_signatures;
  }

  void operator+=(const Outcome& other) {
    failures += other.failures;
    wrong_signatures += other.wrong_signatures;
    keys_stored += other.keys_stored;
  }
};

void SignThroughCryptoApi(ByteView data, Outcome& outcome) {
  ContextHandle context;
  HashHandle hash;
  Bytes signature;
  if (outcome.Note(TryAcquire(kStock.container, CRYPT_SILENT, &context) == kOk &&
                   CryptCreateHash(context, CALG_SHA1, 0, 0, hash.Out()) &&
                   CryptHashData(hash, data.data(), data.size(), 0) &&
                   TrySignHash(hash, AT_KEYEXCHANGE, &signature) == kOk)) {
    outcome.NoteSignature(kStock.container_key, data, Reversed(signature));
  }
}

// Reads, signs and writes through both interfaces, going on whatever fails. It leaves the public
// test key `new_key` on the token, and touches nothing that was there.
Outcome Visit(Pkcs11Client& client, CK_OBJECT_HANDLE private_key, size_t new_key) {
  Outcome outcome;
  for (const CK_SLOT_ID slot : client.SlotsWithToken()) client.slot = slot;
  CK_TOKEN_INFO info{};
  outcome.Note(client.p11->C_GetTokenInfo(client.slot, &info) == CKR_OK);
  outcome.Note(client.p11->C_OpenSession(client.slot, kReadWrite, nullptr, nullptr,
                                         &client.session) == CKR_OK);
  const CK_RV login = client.TryLogin(CKU_USER, sim::kUserPin);
  outcome.Note(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN);

  const ByteView data = AsBytes("message");
  Bytes signature;
  if (outcome.Note(client.TrySign(private_key, data, &signature) == CKR_OK)) {
    outcome.NoteSignature(kStock.pair_key, data, signature);
  }
  SignThroughCryptoApi(data, outcome);

  CK_OBJECT_HANDLE note = CK_INVALID_HANDLE;
  if (outcome.Note(client.TryCreate(DataTemplate("visit"), &note) == CKR_OK)) {
    outcome.Note(client.Set(note, {{CKA_LABEL, "a longer label"}}) == CKR_OK);
    outcome.Note(client.Destroy(note) == CKR_OK);
  }
  outcome.keys_stored +=
      outcome.Note(client.TryCreate(PublicKeyTemplate(TestKey(new_key))) == CKR_OK);
  return outcome;
}

// --- Shared memory ---

struct Block {
  const char* name;
  const char* suffix;  // Of its name. The caches are those of the first token in slot 2.
  bool is_cache = true;
};

void PrintTo(const Block& block, std::ostream* out) { *out << block.name; }

struct Damage {
  const char* name;
  void (*apply)(SharedBlockHeader& header, MutableByteView data, std::mt19937& random);
  bool keeps_size = true;
};

constexpr std::array kDamages = {
    Damage{"random data",
           [](SharedBlockHeader&, MutableByteView data, std::mt19937& random) {
             std::ranges::generate(data, std::ref(random));
           }},
    Damage{"one byte in sixteen",
           [](SharedBlockHeader&, MutableByteView data, std::mt19937& random) {
             for (size_t left = data.size() / 16; left > 0; --left) {
               data[random() % data.size()] ^= static_cast<uint8_t>(1 + random() % 255);
             }
           }},
    Damage{"zero data, sequence 0",
           [](SharedBlockHeader& header, MutableByteView data, std::mt19937&) {
             header.sequence = 0;
             std::ranges::fill(data, 0);
           }},
    Damage{"all bits set",
           [](SharedBlockHeader& header, MutableByteView data, std::mt19937&) {
             header = {UINT32_MAX, UINT32_MAX};
             std::ranges::fill(data, 0xFF);
           },
           false},
    Damage{"size 3, sequence 0",
           [](SharedBlockHeader& header, MutableByteView, std::mt19937&) {
             header = {3, 0};
           },
           false},
};

// A process that has just loaded the DLL. The shared memory goes with the last of them.
struct Application {
  explicit Application(CK_SLOT_ID slot = 1) {
    client.slot = slot;
    EXPECT_EQ(client.p11->C_Initialize(nullptr), CKR_OK);
    client.OpenSession();
    client.Login();
  }

  LoadedModule module;
  Pkcs11Client client{module};
};

class GarbageInBlock : public testing::TestWithParam<Block> {
 protected:
  void SetUp() override {
    RegisterProvider();
    token_.Plug();
    const Application owner;
    StockToken(owner.client);
    stock_ = ReadContents(owner.client);
    private_key_ = FindPrivateKeyOfPair(owner.client);
  }

  void TryEveryDamage() {
    const sim::ChipMemory stocked_chip = token_.Snapshot();
    for (const Damage& damage : kDamages) {
      SCOPED_TRACE(damage.name);
      token_.Restore(stocked_chip);
      const Outcome outcome = WorkAfter(damage);
      std::printf("%s: %d calls failed\n", damage.name, outcome.failures);
      EXPECT_EQ(outcome.wrong_signatures, 0);
      // A cache can be filled again from the card.
      if (GetParam().is_cache && damage.keeps_size) {
        EXPECT_EQ(outcome.failures, 0);
      }

      const Application afterwards;
      EXPECT_THAT(ReadContents(afterwards.client), testing::IsSupersetOf(stock_));
      EXPECT_EQ(afterwards.client.Find({{CKA_CLASS, CKO_PUBLIC_KEY}}).size(),
                2U + outcome.keys_stored);
      ExpectAllKeysSign(afterwards.client);
    }
  }

 private:
  // One process was there before the damage and one comes after it. They take turns, and then
  // again with the token replugged.
  Outcome WorkAfter(const Damage& damage) {
    // This leaves the token in slot 2, where a table that is written anew would not put it.
    sim::HidToken other_token(0);
    other_token.Plug();
    Application resident(2);
    other_token.Unplug();
    Apply(damage);
    Peer newcomer;
    Outcome outcome;
    size_t new_key = 2;
    const auto take_turns = [&] {
      outcome += newcomer.Run([](Pkcs11Client& client, CK_OBJECT_HANDLE key,
                                 size_t index) { return Visit(client, key, index); },
                              private_key_, new_key++);
      outcome += Visit(resident.client, private_key_, new_key++);
    };
    outcome += Visit(resident.client, private_key_, new_key++);
    Apply(damage);  // The visit may have mended it.
    take_turns();
    token_.Unplug();
    token_.Plug();
    // The other blocks are what would tell it.
    if (GetParam().is_cache) newcomer.EventsUntil(SLOT_EVENT_TOKEN_INSERTED);
    take_turns();
    EXPECT_EQ(newcomer.Process().Wait(), 0U);
    return outcome;
  }

  void Apply(const Damage& damage) {
    const std::optional<FileMapping> mapping = FileMapping::Open(
        OsInfo::Current().MappingNamePrefix(TerminalServices::System().OwnSessionId()) +
        kEdition.guid + GetParam().suffix + "_shm");
    ASSERT_TRUE(mapping);
    auto& header = *reinterpret_cast<SharedBlockHeader*>(mapping->View().data());
    if (data_size_ == 0) data_size_ = header.data_size;
    damage.apply(header, mapping->View().subspan(sizeof header, data_size_), random_);
  }

  sim::HidToken token_{1};
  Contents stock_;
  CK_OBJECT_HANDLE private_key_ = CK_INVALID_HANDLE;
  size_t data_size_ = 0;
  std::mt19937 random_;
};

// Three suites, which run side by side.
using GarbageInSlotBlock = GarbageInBlock;
using GarbageInCacheIndex = GarbageInBlock;
using GarbageInAreaCache = GarbageInBlock;

TEST_P(GarbageInSlotBlock, DestroysNothing) { TryEveryDamage(); }
TEST_P(GarbageInCacheIndex, DestroysNothing) { TryEveryDamage(); }
TEST_P(GarbageInAreaCache, DestroysNothing) { TryEveryDamage(); }

using testing::Values;
const testing::PrintToStringParamName kName;
INSTANTIATE_TEST_SUITE_P(, GarbageInSlotBlock,
                         Values(Block{"SlotTable", "_slotmgr", false},
                                Block{"Notifier", "_process_notify", false}),
                         kName);
INSTANTIATE_TEST_SUITE_P(, GarbageInCacheIndex,
                         Values(Block{"Directory", "_2_0"}, Block{"Ledger", "_2_3"}), kName);
INSTANTIATE_TEST_SUITE_P(, GarbageInAreaCache,
                         Values(Block{"Public", "_2_1"}, Block{"Private", "_2_2"}), kName);

// --- The card ---

class GarbledCard : public CspTest {
 protected:
  Outcome PlugInAndVisit(const sim::ChipMemory& chip, CK_OBJECT_HANDLE private_key) {
    token.Unplug();
    EXPECT_EQ(p11->C_CloseAllSessions(slot), CKR_OK);
    token.Restore(chip);
    token.ClearLog();
    token.Plug();
    return Visit(*this, private_key, 2);
  }
};

// Answers carry no checksum. So what is written after a garbled read is beyond the module's help.
TEST_F(GarbledCard, GivesErrorsAndLeavesTheModuleFitForTheNextToken) {
  Login();
  StockToken(*this);
  const CK_OBJECT_HANDLE private_key = FindPrivateKeyOfPair(*this);
  const sim::ChipMemory chip = token.Snapshot();
  ASSERT_EQ(PlugInAndVisit(chip, private_key).failures, 0);
  const size_t commands = token.Count();

  // From each command on, for one answer, for a few, or for all.
  constexpr std::array<size_t, 3> kDurations = {1, 5, sim::kAlways};
  size_t visits_with_errors = 0;
  for (size_t seed = 0; seed < commands; ++seed) {
    const size_t times = kDurations.at(seed % kDurations.size());
    token.Inject({.skip = seed, .times = times}, sim::Garble(seed));
    const Outcome outcome = PlugInAndVisit(chip, private_key);
    token.ClearFaults();
    EXPECT_EQ(outcome.wrong_signatures, 0) << "seed " << seed;
    if (outcome.failures > 0) ++visits_with_errors;
  }
  std::printf("%zu of %zu visits had errors\n", visits_with_errors, commands);
  EXPECT_GT(visits_with_errors, commands / kDurations.size());

  const Outcome sound = PlugInAndVisit(chip, private_key);
  EXPECT_EQ(sound.failures, 0);
  EXPECT_EQ(sound.wrong_signatures, 0);
}

}  // namespace
}  // namespace qx::test
