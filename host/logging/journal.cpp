// SPDX-License-Identifier: MIT
#include "host/logging/journal.h"

// sd-journal's own CODE_FILE/CODE_LINE/CODE_FUNC would name this file; an
// entry carries its caller's, when it has any, among its fields.
#define SD_JOURNAL_SUPPRESS_LOCATION 1

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <new>
#include <vector>

#include "host/bus/stop_signals.h"

namespace vfhost {

namespace {

// The levels that share journald's bucket with the walk's info lines
// (measured in a booted Debian 12: warning, error and debug have their own).
bool sharesInfoBucket(int priority) {
  const int level = LOG_PRI(priority);
  return level == LOG_NOTICE || level == LOG_INFO;
}

// The level an entry's PRIORITY field gives; journald takes info without one.
int entryPriority(std::span<const std::string_view> fields) {
  int priority = LOG_INFO;
  for (const std::string_view field : fields) {
    if (!field.starts_with("PRIORITY=")) continue;
    const std::string_view value = field.substr(9);
    std::from_chars(value.data(), value.data() + value.size(), priority);
  }
  return priority;
}

// Whether the legacy lines reach journald: "/dev/log" is its socket.
bool journaldReadsLegacyLog() {
  struct stat devLog {};
  struct stat journald {};
  return ::stat("/dev/log", &devLog) == 0 && ::stat("/run/systemd/journal/dev-log", &journald) == 0 &&
         devLog.st_dev == journald.st_dev && devLog.st_ino == journald.st_ino;
}

}  // namespace

void JournalRoom::note(int priority, std::size_t lines, Clock::time_point at) noexcept {
  if (lines == 0 || !sharesInfoBucket(priority)) return;
  std::lock_guard lock(mutex_);
  try {
    if (slots_.empty() || at >= slots_.back().first + kSlot) slots_.emplace_back(at, 0);
    slots_.back().second += lines;
    while (slots_.front().first + kSlot + kWindow <= at) slots_.pop_front();
  } catch (const std::bad_alloc&) {
    // Uncounted: the wait may fall short, the lines themselves are sent.
  }
}

JournalRoom::Clock::duration JournalRoom::waitFrom(Clock::time_point now) noexcept {
  std::lock_guard lock(mutex_);
  // Newest first: the slot whose lines push the count over the bound must
  // leave the window, and every older one with it.
  std::size_t recent = 0;
  for (auto slot = slots_.rbegin(); slot != slots_.rend(); ++slot) {
    recent += slot->second;
    if (recent <= kQuietLines) continue;
    const Clock::time_point leaves = slot->first + kSlot + kWindow;
    return leaves > now ? leaves - now : Clock::duration::zero();
  }
  return Clock::duration::zero();
}

std::size_t JournalRoom::linesWithin(Clock::time_point now) noexcept {
  std::lock_guard lock(mutex_);
  std::size_t recent = 0;
  for (const auto& [start, lines] : slots_) {
    if (start + kSlot + kWindow > now) recent += lines;
  }
  return recent;
}

JournalRoom& processJournalRoom() {
  static JournalRoom room;
  return room;
}

void noteLoggedLines(int priority, std::size_t lines) noexcept {
  try {
    processJournalRoom().note(priority, lines, JournalRoom::Clock::now());
  } catch (const std::bad_alloc&) {
    // The room could not be made (a first line at no memory left): uncounted.
  }
}

JournalRoom::Clock::duration waitForJournalRoom() noexcept {
  if (std::getenv("INVOCATION_ID") == nullptr || !journaldReadsLegacyLog()) return JournalRoom::Clock::duration::zero();
  JournalRoom::Clock::duration wait{};
  try {
    wait = processJournalRoom().waitFrom(JournalRoom::Clock::now());
  } catch (const std::bad_alloc&) {
    return wait;  // no room was ever made: nothing was counted to wait for
  }
  // A stop (a logout) cuts it short: the run is over, only its entry waits.
  if (wait > JournalRoom::Clock::duration::zero()) (void)sleepUnlessStopped(wait);
  return wait;
}

bool sendJournalEntry(std::span<const std::string_view> fields) noexcept {
  if (fields.empty() || fields.size() > static_cast<std::size_t>(INT_MAX)) return false;
  try {
    std::vector<iovec> vectors;
    vectors.reserve(fields.size());
    for (const std::string_view field : fields) {
      if (field.find('=') == std::string_view::npos) return false;
      // sd_journal_sendv only reads through these.
      vectors.push_back({const_cast<char*>(field.data()), field.size()});
    }
    if (sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) < 0) return false;
    noteLoggedLines(entryPriority(fields), 1);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace vfhost
