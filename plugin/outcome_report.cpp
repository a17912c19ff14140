// SPDX-License-Identifier: MIT
#include "plugin/outcome_report.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/logging/journal.h"
#include "host/base/format.h"
#include "host/base/utf8.h"

namespace qazu {

namespace {

using vfhost::plist::Value;

// strerror(0) would give a text such as "Success", so no error becomes an empty string instead.
std::string errorText(int error) { return error ? std::strerror(error) : std::string(); }

Value count(std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(n)); }

}  // namespace

std::string countOf(std::uint64_t n, std::string_view one, std::string_view many) {
  std::string digits = std::to_string(n);
  // Commas go in from the right, so an insertion does not shift the positions still to come:
  // "1234567" becomes "1234,567" when at is 7, then "1,234,567" when at is 4, and 1 ends the loop.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + " " + std::string(n == 1 ? one : many);
}

std::string displayPath(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // The prefix match alone is not enough: with home "/home/u", the path "/home/u2/x" matches too,
  // but its rest "2/x" does not begin with a slash, so the full path is returned.
  if (!home.empty() && home != "/" && path.starts_with(home)) {
    std::string_view rest = path.substr(home.size());
    if (rest.empty()) return "~";
    if (rest.front() == '/') return "~" + vfhost::escapedForPeople(rest);
  }
  return vfhost::escapedForPeople(path);
}

VFFirstLoginRunStatus runStatus(const CleanupOutcome& outcome, bool runFailed) {
  // A failed run outranks items that stayed: an outcome with both is Failed, exit status 3, not 1.
  if (runFailed || !outcome.stateStored) return VFFirstLoginRunStatus::Failed;
  if (outcome.failed() > 0) return VFFirstLoginRunStatus::DoneWithFailures;
  return VFFirstLoginRunStatus::Done;
}

int exitStatus(VFFirstLoginRunStatus status) {
  switch (status) {
    case VFFirstLoginRunStatus::Done: return kExitDone;
    case VFFirstLoginRunStatus::DoneWithFailures: return kExitItemsStayed;
    case VFFirstLoginRunStatus::Failed: return kExitRunFailed;
  }
  // With no default case above, a compiler can warn about an enumerator left out; a value outside
  // the enum counts as a failed run.
  return kExitRunFailed;
}

std::string outcomeSummary(const CleanupOutcome& outcome, std::string_view home,
                           const std::string& failure) {
  std::string text;
  if (outcome.skipped) {
    // The reason may carry the version recorded in the user's preferences.
    text = "skipped: " + (outcome.skipReason.empty() ? std::string("nothing to do")
                                                     : vfhost::escapedForPeople(outcome.skipReason));
  } else {
    text = "freed " + vfhost::humanSize(outcome.bytesFreed()) + " in " + countOf(outcome.removed(), "item", "items");
    if (outcome.deferred) {
      const std::uint64_t moved = outcome.movedAside();
      text += moved == 0 ? std::string(" (deferred: nothing to move aside)")
                         : " (" + countOf(moved, "entry", "entries") +
                               " moved aside at once, removed in the background pass)";
    }
  }
  if (const std::uint64_t failed = outcome.failed(); failed > 0) {
    text += "; " + countOf(failed, "item", "items") + " could not be removed";
    for (const LocationOutcome& location : outcome.locations) {
      // The first location that recorded a path is named; one with failures but no path is passed
      // over, and if none has a path the text stops at the count. The wording below follows the
      // total over all locations, not this location's own count.
      if (location.failed == 0 || location.firstFailedPath.empty()) continue;
      text += failed == 1 ? ": " : ", the first: ";
      text += displayPath(location.firstFailedPath, home);
      if (location.firstError) text += ": " + errorText(location.firstError);
      break;
    }
  }
  if (!outcome.stateStored) text += "; the cleanup state could not be stored";
  if (!failure.empty()) text += "; failed: " + vfhost::escapedForPeople(failure);
  return text;
}

Value outcomeDetails(const CleanupOutcome& outcome, const std::string& failure) {
  Value::Array locations;
  for (const LocationOutcome& location : outcome.locations) {
    Value::Dictionary row = {
        {"line", Value::string(location.line)},
        {"itemsRemoved", count(location.removed)},
        {"itemsFailed", count(location.failed)},
        {"bytesFreed", count(location.bytesFreed)},
    };
    if (outcome.deferred) row["itemsMovedAside"] = count(location.movedAside);
    // The three keys come as a set: a path without an error number gives an empty firstError and
    // firstErrno 0, and an error without a path gives an empty firstFailedPath.
    if (location.firstError || !location.firstFailedPath.empty()) {
      row["firstError"] = Value::string(errorText(location.firstError));
      row["firstErrno"] = Value::integer(location.firstError);
      row["firstFailedPath"] = Value::string(location.firstFailedPath);
    }
    locations.push_back(Value::dictionary(std::move(row)));
  }
  // A non-empty failure text is what marks the run as failed here. A caller whose run failed must
  // pass one, or exitStatus is derived from stateStored and the failure count alone.
  const VFFirstLoginRunStatus status = runStatus(outcome, !failure.empty());
  Value::Dictionary details = {
      {"skipped", Value::boolean(outcome.skipped)},
      {"trigger", Value::string(std::string(triggerName(outcome.trigger)))},
      {"deferred", Value::boolean(outcome.deferred)},
      {"itemsRemoved", count(outcome.removed())},
      {"itemsFailed", count(outcome.failed())},
      {"bytesFreed", count(outcome.bytesFreed())},
      {"locations", Value::array(std::move(locations))},
      {"stateStored", Value::boolean(outcome.stateStored)},
      {"exitStatus", Value::integer(exitStatus(status))},
  };
  // These keys are added only where they apply, so a reader must tell a missing key from a zero:
  // no freeBefore means it was not measured, while 0 means no space was available.
  if (outcome.deferred) details["itemsMovedAside"] = count(outcome.movedAside());
  if (outcome.skipped) details["skipReason"] = Value::string(outcome.skipReason);
  if (outcome.freeBefore) details["freeBefore"] = count(*outcome.freeBefore);
  if (outcome.freeAfter) details["freeAfter"] = count(*outcome.freeAfter);
  if (!failure.empty()) details["failure"] = Value::string(failure);
  return Value::dictionary(std::move(details));
}

std::vector<VFLogField> outcomeJournalFields(const CleanupOutcome& outcome) {
  // These fields are present for every outcome, so a run that was neither deferred nor skipped
  // still has a moved-aside count and an empty skip reason, where outcomeDetails leaves those keys
  // out.
  std::vector<VFLogField> fields = {
      {"MESSAGE_ID", std::string(kCleanupOutcomeMessageId)},
      {"QAZU_ITEMS_REMOVED", std::to_string(outcome.removed())},
      {"QAZU_ITEMS_FAILED", std::to_string(outcome.failed())},
      {"QAZU_BYTES_FREED", std::to_string(outcome.bytesFreed())},
      {"QAZU_ITEMS_MOVED_ASIDE", std::to_string(outcome.movedAside())},
      {"QAZU_LOCATIONS", std::to_string(outcome.locations.size())},
      {"QAZU_SKIPPED", outcome.skipped ? "1" : "0"},
      {"QAZU_SKIP_REASON", outcome.skipped ? vfhost::escapedForPeople(outcome.skipReason) : std::string()},
      {"QAZU_DEFERRED", outcome.deferred ? "1" : "0"},
      {"QAZU_STATE_STORED", outcome.stateStored ? "1" : "0"},
      {"QAZU_TRIGGER", std::string(triggerName(outcome.trigger))},
  };
  if (outcome.freeBefore) fields.push_back({"QAZU_FREE_BEFORE", std::to_string(*outcome.freeBefore)});
  if (outcome.freeAfter) fields.push_back({"QAZU_FREE_AFTER", std::to_string(*outcome.freeAfter)});
  return fields;
}

// The result of the wait is dropped, so the entry is written whether or not room was found. The
// failure text reaches the journal through the message alone, since outcomeJournalFields is not
// given it.
void logOutcome(const CleanupOutcome& outcome, std::string_view home, const std::string& failure) {
  // After a walk's thousands of lines, journald would drop this entry and,
  // once the unit ends, the user manager's messages about it.
  (void)vfhost::waitForJournalRoom();
  // Log type 2: the structured log only; an outcome is no legacy error line.
  VFLogManager::sharedManager()->logTypeWithFields(
      2, __PRETTY_FUNCTION__, __LINE__, "Cache cleanup: " + outcomeSummary(outcome, home, failure),
      outcomeJournalFields(outcome));
}

}  // namespace qazu
