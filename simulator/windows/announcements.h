// The messages that Windows sends when devices change, for the windows that watch for tokens.
//
// They are delivered in order, from other threads, to the windows that exist at the time of the
// call. A window that is busy gets its message later, and one that has died holds up nobody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "simulator/device/fault.h"

namespace qx::sim {

void AnnounceArrival(const std::string& path, Announce how = Announce::kAndWait);
void AnnounceRemoval(const std::string& path, Announce how = Announce::kAndWait);
// DBT_DEVNODES_CHANGED: something changed, and the watcher must find out what.
void AnnounceDevicesChanged(Announce how = Announce::kAndWait);
// PBT_APMRESUMEAUTOMATIC.
void AnnouncePowerResume(Announce how = Announce::kAndWait);

// Waits until all announcements so far have been handled. False when a watcher stays busy.
bool WaitForAnnouncements();

// How many windows watch the bus now, in all processes.
size_t WatcherCount();
// The process of the first of them, or 0.
uint32_t WatcherPid();

}  // namespace qx::sim
