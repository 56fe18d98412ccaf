/*
 * Drives a slot manager by text, so that the same steps work in this process and in a child
 * process. A Peer sends one command line, the child's loop passes it to Execute on its own
 * SlotHost, and one line comes back as the answer. Labels and events are turned into short words,
 * which tests compare as strings. BySlot puts such words into a fixed order where that of
 * different slots may vary.
 */
#include "token/slot_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "token/slot_event_notice.h"

namespace qx {
namespace {

std::string Describe(const SlotEvent& event) {
  const std::string slot = std::to_string(event.slot);
  if (event.code == SLOT_EVENT_TOKEN_INSERTED) return "+" + slot;
  if (event.code == SLOT_EVENT_TOKEN_REMOVED) return "-" + slot;
  const std::string param = event.param == 0 ? "" : "(" + std::to_string(event.param) + ")";
  return slot + ":" + std::to_string(event.code) + param;
}

void AppendWord(std::string& text, const std::string& word) {
  text += text.empty() ? word : " " + word;
}

// The lock is taken before the notice and, being declared first, is released after it is
// destroyed.
CK_RV Format(Slot& slot) {
  const SlotLockGuard lock(slot);
  SlotEventNotice notice(slot, SLOT_EVENT_FORMAT_BEGIN);
  const FormatParams params = FormatParamsFor("New");
  return notice.Finish(slot.FormatToken(&params));
}

// A missing argument reads as 0. An unknown command still gives an empty answer, so the parent
// gets one line for each it sends.
std::string Execute(SlotHost& host, const std::string& line) {
  std::string command;
  CK_ULONG argument = 0;
  std::istringstream(line) >> command >> argument;
  if (command == "labels") return host.Labels();
  if (command == "present") return host.Present();
  if (command == "events") return host.Events(argument);
  // There is no guard here on purpose: the mutex stays locked after the answer, until "release"
  // arrives. Both commands run on the thread that reads the lines.
  if (command == "hold") return std::to_string(host.At(argument).Lock());
  if (command == "format") return std::to_string(Format(host.At(argument)));
  if (command == "release") host.At(argument).Unlock();
  return "";
}

const ChildRole kPeer("slot-peer", [](const ChildArguments& arguments) {
  SlotHost host(arguments[0] == "on" ? Monitor::kOn : Monitor::kOff);
  // Sent only after the SlotHost is set up, so a parent that has read it finds the manager
  // initialized.
  WriteLineToParent("ready");
  while (const auto line = ReadLineFromParent()) WriteLineToParent(Execute(host, *line));
});

}  // namespace

// The chip is exchanged between unplugging and plugging, as with a real change of tokens.
void PluggedToken::SwapFor(const sim::FormatOptions& options, sim::Announce announce) {
  Unplug(announce);
  Restore(sim::FormattedChip(options));
  Plug(announce);
}

std::string LabelIn(Slot& slot) {
  const SlotLockGuard lock(slot);
  return slot.RefreshObjects() == CKR_OK ? slot.Card()->LabelText() : "-";
}

CK_RV LoginUser(Slot& slot) {
  const SlotLockGuard lock(slot);
  return slot.Login(CKU_USER, AsBytes(sim::kUserPin));
}

// The user PIN is the one that LoginUser presents, so a login still works after formatting.
FormatParams FormatParamsFor(const char* label) {
  return {.version = {1, 0},
          .label = label,
          .so_pin = sim::kSoPin.data(),
          .user_pin = sim::kUserPin.data(),
          .so_pin_tries = 3,
          .user_pin_tries = 3,
          .key_pair_count = 1,
          .public_area_size = 1024,
          .private_area_size = 1024,
          .customer_code_mode = CUSTOMER_CODE_MATCH_NONE};
}

// Taking events before Initialize makes sure that those raised during the start are not lost.
SlotHost::SlotHost(Monitor monitor) {
  Events(0);  // From now on they are kept.
  EXPECT_EQ(manager_.Initialize(), CKR_OK);
  if (monitor == Monitor::kOn) manager_.StartMonitor();
}

std::string SlotHost::Labels() {
  std::string labels;
  for (Slot* slot : manager_.GetSlots(false)) AppendWord(labels, LabelIn(*slot));
  return labels;
}

std::string SlotHost::Present() {
  std::string ids;
  for (const Slot* slot : manager_.GetSlots(true)) ids += std::to_string(slot->Id());
  return ids;
}

// The count is a minimum: each round empties the queue, so more may be returned. If too few arrive
// in time, the result is simply shorter. With 0 it takes what is there and does not wait.
std::string SlotHost::Events(size_t count) {
  std::string events;
  size_t taken = 0;
  (void)WaitUntil([&] {
    for (SlotEvent event; manager_.WaitForAuxEvent(CKF_DONT_BLOCK, event) == CKR_OK; ++taken) {
      AppendWord(events, Describe(event));
    }
    return taken >= count;
  });
  return events;
}

Peer::Peer(Monitor monitor) : ChildProcess(kPeer, {monitor == Monitor::kOn ? "on" : "off"}) {
  EXPECT_EQ(ReadLine(), "ready");
}

std::string Peer::Do(const std::string& command, size_t argument) {
  // The fallback text differs from "0", so a dead child can't pass for a successful format.
  return Ask(command + " " + std::to_string(argument)).value_or("no answer");
}

std::string BySlot(const std::string& events) {
  std::vector<std::string> words;
  std::istringstream split(events);
  for (std::string word; split >> word;) words.push_back(word);
  // The key is the first number in a word: 2 for "+2", "-2" and "2:6" alike, as stoi stops at the
  // colon. The stable sort turns "-2 1:7 +2" into "1:7 -2 +2", with the removal still ahead of the
  // insertion.
  std::ranges::stable_sort(words, {}, [](const std::string& word) {
    return std::stoi(word.substr(word.find_first_of("0123456789")));
  });
  std::string sorted;
  for (const std::string& word : words) AppendWord(sorted, word);
  return sorted;
}

HWND WatcherWindow() { return FindWindowA(kWatcherClass, nullptr); }

// Both conditions are needed, since during a handover the windows of two processes may exist at
// once.
bool BecomesWatcher(DWORD pid) {
  return WaitUntil([pid] { return sim::WatcherPid() == pid && sim::WatcherCount() == 1; });
}

}  // namespace qx
