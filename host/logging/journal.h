// SPDX-License-Identifier: MIT
#pragma once

// The structured system log: one entry of the systemd journal per call,
// through its native protocol, beside the legacy lines of
// host/logging/syslog_line.h, and the count of what the process sent that keeps
// journald's rate limit from dropping what matters. Failure rule: nothing
// throws; an entry the journal did not take gives false, and nothing is
// retried. Where no journal runs at all the entry is dropped and the answer
// is true: logging without a journal is no failure of the caller.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "host/base/export.h"

namespace vfhost {

// Sends one entry made of fields, each the bytes "NAME=value". The value may
// hold any bytes, newlines and zeros included (they go in the protocol's
// length-prefixed form), so nothing of it is ever read as a format. Field
// names are the caller's to check (1 to 64 of A-Z, 0-9 and "_", no leading
// digit; journald drops other names in silence). An entry without
// SYSLOG_IDENTIFIER gets the program's short name. False for no fields, a
// field without "=", or a journal that refuses the entry or is gone while
// its socket stays (ECONNREFUSED). Any thread.
[[nodiscard]] VF_EXPORT bool sendJournalEntry(std::span<const std::string_view> fields) noexcept;

// journald keeps at most a burst of messages per 30 s from one unit (a user
// unit's messages count as their whole user@UID.service's) in each bucket of
// levels, and notice and info share one: a walk's thousands of info lines
// leave no room for the run's outcome entry (notice) or for the user
// manager's messages about the unit. JournalRoom counts what this process
// sent at those two levels and says how long to wait until its lines of the
// last window are few enough that journald has begun a window with room in
// it. Any thread.
class VF_EXPORT JournalRoom {
 public:
  using Clock = std::chrono::steady_clock;
  // journald's default interval, and a second for lines still queued in its
  // socket, counted by journald when it reads them.
  static constexpr Clock::duration kWindow = std::chrono::seconds(31);
  // Half the default burst, which journald only ever scales up: the rest of
  // the window is left to the unit's neighbours.
  static constexpr std::size_t kQuietLines = 5000;

  // Counts lines sent at priority (a syslog priority; only its level
  // matters) at the time at. Never throws: without memory a count is lost.
  void note(int priority, std::size_t lines, Clock::time_point at) noexcept;
  // From now, how long until at most kQuietLines of the counted lines were
  // sent within the last kWindow; zero when that holds already.
  [[nodiscard]] Clock::duration waitFrom(Clock::time_point now) noexcept;
  // The counted lines sent within the kWindow before now.
  [[nodiscard]] std::size_t linesWithin(Clock::time_point now) noexcept;

 private:
  static constexpr Clock::duration kSlot = std::chrono::milliseconds(100);
  std::mutex mutex_;
  std::deque<std::pair<Clock::time_point, std::size_t>> slots_;  // each slot's start, oldest first
};

// The process's JournalRoom, into which sendJournalEntry and the legacy
// writers (host/logging/syslog_line.h, host/logging/syslog_wire.h) count what they send.
// Made at the first call, which throws std::bad_alloc when it cannot be
// made. Any thread.
VF_EXPORT JournalRoom& processJournalRoom();

// Counts lines this process sent to the log at priority, now, in the
// process's JournalRoom. Any thread.
VF_EXPORT void noteLoggedLines(int priority, std::size_t lines) noexcept;

// Sleeps until the process's JournalRoom has room, but only in a process that
// a service manager started (INVOCATION_ID is set: its unit's job-done
// message comes when it exits) and where journald is the legacy log
// ("/dev/log" is its socket). Gives the time slept. Any thread.
VF_EXPORT JournalRoom::Clock::duration waitForJournalRoom() noexcept;

}  // namespace vfhost
