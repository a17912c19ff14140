// SPDX-License-Identifier: MIT
#pragma once

// How a cleanup run's outcome is told: the one journal entry of the run, the
// summary line, the machine-readable details, the exit status, and the path
// and size texts the summary and the dry run share. Failure rule: nothing
// here fails; the texts are built from whatever the outcome holds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/prefs/plist.h"
#include "plugin/cleanup_outcome.h"
#include "support/first_login.h"
#include "support/log_manager.h"

namespace qazu {

// The exit statuses of the commands, as documented in their --help.
inline constexpr int kExitDone = 0;
inline constexpr int kExitItemsStayed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRunFailed = 3;
inline constexpr int kExitPluginNotLoaded = 4;

// The path as people read it: "~/..." inside the home folder (the home
// itself is "~"), the path unchanged elsewhere; escaped as vfhost::escapedForPeople (host/base/utf8.h).
std::string displayPath(std::string_view path, std::string_view home);

// A count with its noun, digits grouped in threes: "1 item", "20,012 items".
std::string countOf(std::uint64_t n, std::string_view one, std::string_view many);

// The run's status for a host: Failed when the run itself failed (runFailed,
// or the state could not be stored), DoneWithFailures when items stayed,
// Done otherwise (a skip included).
VFFirstLoginRunStatus runStatus(const CleanupOutcome& outcome, bool runFailed);

// The exit status of that status: 0, 1 or 3.
int exitStatus(VFFirstLoginRunStatus status);

// One line: "freed 4.8 MiB in 30 items; 1 item could not be removed:
// ~/.cache/x: Permission denied", "skipped: same OS version 12", with "; the
// cleanup state could not be stored" or "; failed: <why>" when so. Items are
// files, links and folders, nested ones included; the deferred mode adds what
// it moved aside: "freed 78.6 MiB in 20,012 items (20 entries moved aside at
// once, removed in the background pass)", "(deferred: nothing to move
// aside)". The path,
// the skip reason and the failure are escaped as vfhost::escapedForPeople (host/base/utf8.h), so that a value
// from outside (a file name, a recorded version) can neither break the line
// nor move a terminal's cursor.
std::string outcomeSummary(const CleanupOutcome& outcome, std::string_view home,
                           const std::string& failure = {});

// The outcome as a dictionary of plain values (raw paths and lines): the
// skip and its reason, the mode, the totals, one entry per location, the
// state store and the failure, the exit status, the trigger ("first-login",
// "on-demand", "low-disk"); in the deferred mode also the entries moved
// aside (itemsMovedAside), in all and per location; the space available
// before and after (freeBefore, freeAfter) where the run measured it.
vfhost::plist::Value outcomeDetails(const CleanupOutcome& outcome, const std::string& failure = {});

// The journal entry's own fields: MESSAGE_ID (kCleanupOutcomeMessageId),
// QAZU_ITEMS_REMOVED, QAZU_ITEMS_FAILED, QAZU_BYTES_FREED,
// QAZU_ITEMS_MOVED_ASIDE (the deferred mode's entries; 0 otherwise), QAZU_LOCATIONS
// (the number of listed locations that named something), QAZU_SKIPPED and
// QAZU_DEFERRED (0 or 1), QAZU_SKIP_REASON (empty when not skipped; escaped
// as in the summary), QAZU_STATE_STORED (0 or 1), QAZU_TRIGGER (as
// triggerName), and QAZU_FREE_BEFORE and QAZU_FREE_AFTER (bytes available)
// where the run measured them.
std::vector<VFLogField> outcomeJournalFields(const CleanupOutcome& outcome);

// Writes the run's one outcome entry through the shared log manager (journal
// only, not the legacy log), with the summary as its message; in a unit's
// process, after a walk of thousands of lines, first waits up to about 31 s
// for journald to have room for it (vfhost::waitForJournalRoom). Any thread.
void logOutcome(const CleanupOutcome& outcome, std::string_view home,
                const std::string& failure = {});

}  // namespace qazu
