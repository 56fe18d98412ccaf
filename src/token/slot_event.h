// Something that happened to a slot, and the interfaces through which a slot hears and tells of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/cryptoki.h"

namespace qx {

struct SlotEvent {
  CK_SLOT_ID slot = 0;
  uint32_t code = 0;  // A SLOT_EVENT_ value.
  uint32_t param = 0;
  std::string device_path;  // Only in the device monitor's own arrivals and removals.

  [[nodiscard]] bool IsTokenChange() const {
    return code == SLOT_EVENT_TOKEN_INSERTED || code == SLOT_EVENT_TOKEN_REMOVED;
  }
};

// One stay of a token in a reader. The path alone does not tell it from the next in the same port.
struct Occupant {
  uint32_t generation = 0;  // How many tokens had left the reader before.
  std::string device_path;
  // The shared table counts the tokens that the reader has gained, in every process alike, so this
  // tells one stay from any other, even one with the same path and the same count of removals.
  uint32_t stay = 0;

  bool operator==(const Occupant&) const = default;
};

// What a notice asks of the other processes that use the slot.
struct NoticeAsks {
  bool close_caches = false;  // Let go of the token's caches, which are about to change size.
  bool logout = false;

  NoticeAsks& operator|=(NoticeAsks other) {
    close_caches |= other.close_caches;
    logout |= other.logout;
    return *this;
  }
};

// What a notice of this code asks of the other processes. Its sender counts it first.
[[nodiscard]] NoticeAsks AsksOf(uint32_t code);

// How often the other processes have been asked to log out of a reader, and to let go of its
// caches, by the count that all processes share. A process that missed a notice finds it here.
struct AskedCounts {
  uint32_t logouts = 0;
  uint32_t formats = 0;

  bool operator==(const AskedCounts&) const = default;
  // What a process that last saw `seen` has missed since.
  [[nodiscard]] NoticeAsks MissedSince(AskedCounts seen) const {
    return {.close_caches = formats != seen.formats, .logout = *this != seen};
  }
};

// The sessions and provider contexts of this process. Called with the slot's mutex held.
class SlotClients {
 public:
  [[nodiscard]] virtual size_t CountSessions(CK_SLOT_ID slot) const = 0;
  virtual void OnTokenRemoved(CK_SLOT_ID slot) = 0;

 protected:
  ~SlotClients() = default;
};

// The other processes that have loaded the library.
class SlotPeers {
 public:
  virtual void PostNotice(CK_SLOT_ID slot, uint32_t code, uint32_t param) = 0;
  // The counts of the slot's reader. Takes no lock and makes no system call. Nothing while the
  // shared table is out of reach.
  [[nodiscard]] virtual std::optional<AskedCounts> AskedOf(CK_SLOT_ID slot) const = 0;
  // Counts what a notice is about to ask, for a caller that holds the slot, or for the monitor when
  // another program announces one.
  // Whether they were raised.
  virtual bool RaiseAsked(CK_SLOT_ID slot, NoticeAsks asks) = 0;
  // The token in the slot, by the table that all processes share.
  [[nodiscard]] virtual std::optional<Occupant> OccupantOf(CK_SLOT_ID slot) const = 0;
  // Whether that is still this one. Takes no lock.
  [[nodiscard]] virtual bool StillShows(CK_SLOT_ID slot, const Occupant& occupant) const = 0;
  // This process has read the token's customer code, and it is ours. Only a token that some
  // process has accepted is listed or reported anywhere.
  virtual void Accept(CK_SLOT_ID slot, const Occupant& occupant) = 0;
  // Whether the table shows a token in the slot, and some process has accepted it.
  [[nodiscard]] virtual bool ShowsAcceptedToken(CK_SLOT_ID slot) const = 0;
  // The slot has followed the table by itself, for a caller that holds it, before its follower
  // could: what changed is to be reported in the slot's turn.
  virtual void FollowedAlone(CK_SLOT_ID slot) = 0;

 protected:
  ~SlotPeers() = default;
};

}  // namespace qx
