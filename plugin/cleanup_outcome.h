// SPDX-License-Identifier: MIT
#pragma once

// What one cleanup run did: per listed location, the items removed, the items
// that could not be, the space freed and, in the deferred mode, the entries
// moved aside at once. Plain values, filled by the walk (and in the deferred
// mode by the background pass) and read by the reports; nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/remove_tree.h"
#include "plugin/run_request.h"

namespace qazu {

// The journal's MESSAGE_ID of the one outcome entry each run writes. Every
// id sent has its entry in packaging/ambrel-firstlogin.catalog (the
// packaging_catalog test holds the two together).
inline constexpr std::string_view kCleanupOutcomeMessageId = "4f0d7c2a9e6b4b1c8a53d1e27f9c6a10";

struct LocationOutcome {
  std::string line;               // the list's line, as written
  // Items are files, links and folders, nested ones included; entries are
  // what the location names directly (an item line's item, a folder line's
  // entries).
  std::uint64_t removed = 0;      // items gone (deferred mode: in the background pass)
  std::uint64_t failed = 0;       // items that stayed
  std::uint64_t bytesFreed = 0;   // allocated space of what went
  int firstError = 0;             // errno of the first item that stayed; 0 when none
  std::string firstFailedPath;    // and where
  std::uint64_t movedAside = 0;   // deferred mode: entries moved aside (or left to go in place)
  std::uint64_t kept = 0;         // entries and items that a selection rule kept (SelectionRules)

  // Adds what a removal did to the row: its counts, and its first failure
  // while the row has none yet.
  void add(const vfhost::RemoveResult& went) {
    removed += went.removed;
    failed += went.failed;
    bytesFreed += went.bytesFreed;
    kept += went.kept;
    if (firstError == 0 && went.firstError != 0) {
      firstError = went.firstError;
      firstFailedPath = went.firstFailedPath;
    }
  }
};

struct CleanupOutcome {
  bool skipped = false;           // the version gate, or another run under way, said do nothing
  std::string skipReason;         // e.g. "same OS version 12"
  bool deferred = false;
  RunTrigger trigger = RunTrigger::FirstLogin;
  // The low-disk trigger: bytes available on the cache folder's file system
  // as the run began and as it ended; unknown for the other triggers.
  std::optional<std::uint64_t> freeBefore, freeAfter;
  bool stateStored = true;        // false: the record could not be written
  std::vector<LocationOutcome> locations;

  std::uint64_t removed() const { return sum(&LocationOutcome::removed); }
  std::uint64_t failed() const { return sum(&LocationOutcome::failed); }
  std::uint64_t bytesFreed() const { return sum(&LocationOutcome::bytesFreed); }
  std::uint64_t movedAside() const { return sum(&LocationOutcome::movedAside); }

 private:
  std::uint64_t sum(std::uint64_t LocationOutcome::*field) const {
    std::uint64_t total = 0;
    for (const LocationOutcome& l : locations) total += l.*field;
    return total;
  }
};

}  // namespace qazu
