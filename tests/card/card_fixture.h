// The card driver in front of a simulated token.
#pragma once

#include <gmock/gmock.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card/hid_card.h"
#include "simulator/hid_token.h"
#include "support/hex.h"

namespace qx::test {

struct FakeSlot final : CardOwner {
  [[nodiscard]] CK_SLOT_ID Id() const override { return 1; }
  [[nodiscard]] uint32_t Generation() const override { return generation; }
  void Logout() override { ++logouts; }
  void PostNotice(uint32_t code, uint32_t /*param*/) override { notices.push_back(code); }

  uint32_t generation = 0;
  int logouts = 0;
  std::vector<uint32_t> notices;
};

// Records by offset. Texts make for readable failures.
using Texts = std::map<size_t, std::string>;

inline Texts TextsOf(const CardBase& card, Area area) {
  Texts texts;
  for (const auto& [offset, bytes] : card.RecordMap(area)) texts[offset] = AsText(bytes);
  return texts;
}

inline RecordOffset Stage(CardBase& card, Area area, std::string_view text) {
  RecordOffset offset = 0;
  EXPECT_EQ(card.AllocateRecord(area, AsBytes(text), offset), CKR_OK);
  return offset;
}

inline RecordOffset Store(CardBase& card, Area area, std::string_view text) {
  const RecordOffset offset = Stage(card, area, text);
  EXPECT_EQ(card.Flush(), CKR_OK);
  return offset;
}

inline void LogIn(CardBase& card) {
  EXPECT_EQ(card.VerifyPin(CKU_USER, AsBytes(sim::kUserPin)), CKR_OK);
  EXPECT_EQ(card.OpenPrivateCache(), CKR_OK);
}

inline CK_TOKEN_INFO InfoOf(CardBase& card) {
  CK_TOKEN_INFO info{};
  EXPECT_EQ(card.GetTokenInfo(info), CKR_OK);
  return info;
}

// Card objects share nothing but the named caches, so each stands for a process of its own.
class CardFixture : public testing::Test {
 protected:
  CardFixture() { token_.Plug(sim::Announce::kNever); }

  // With the device open, but no caches.
  std::unique_ptr<HidCard> NewCard(bool first_process = false) {
    auto card = std::make_unique<HidCard>(slot_, token_.Path(), first_process);
    EXPECT_EQ(card->Open(), CKR_OK);
    return card;
  }

  std::unique_ptr<HidCard> Connect() {
    auto card = NewCard();
    EXPECT_EQ(card->OpenCaches(/*announce=*/false), CKR_OK);
    return card;
  }

  std::unique_ptr<HidCard> ConnectAsUser() {
    auto card = Connect();
    LogIn(*card);
    return card;
  }

  // Takes the token out, and puts in one with this memory, which starts with no caches.
  void Insert(const sim::ChipMemory& memory) {
    token_.Unplug(sim::Announce::kNever);
    token_.ClearFaults();
    token_.Restore(memory);
    token_.Plug(sim::Announce::kNever);
    token_.ClearLog();
    ++slot_.generation;
  }
  void Replug() { Insert(token_.Snapshot()); }

  // What the driver has sent since the last call, without GET RESPONSE.
  std::vector<Bytes> TakeCommands() {
    std::vector<Bytes> commands;
    for (const sim::Exchange& exchange : token_.Log()) {
      if (exchange.Instruction() != sim::Ins::kGetResponse) commands.push_back(exchange.command);
    }
    token_.ClearLog();
    return commands;
  }

  // The same for one of READ BINARY and UPDATE BINARY, as in "A002 10+4".
  std::vector<std::string> TakeTransfers(sim::Ins ins) {
    std::vector<std::string> transfers;
    for (const sim::Exchange& exchange : token_.Log(ins)) {
      transfers.push_back(BytesToHex(Reversed(BytesOf(exchange.file))) + " " +
                          std::to_string(exchange.P1P2()) + "+" +
                          std::to_string(exchange.Length()));
    }
    token_.ClearLog();
    return transfers;
  }

  sim::HidToken token_;
  FakeSlot slot_;
};

inline std::vector<Bytes> Commands(const std::vector<std::string>& hex) {
  std::vector<Bytes> commands;
  commands.reserve(hex.size());
  for (const std::string& command : hex) commands.push_back(FromHex(command));
  return commands;
}

}  // namespace qx::test
