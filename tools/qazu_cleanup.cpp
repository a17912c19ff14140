// SPDX-License-Identifier: MIT
// Runs the cache cleanup directly, in either mode, outside the first-login
// host, or previews it; then says what it did.
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/files/before_threads.h"
#include "host/bus/desktop_notification.h"
#include "host/bus/dispatch.h"
#include "host/files/file_ops.h"
#include "host/base/format.h"
#include "host/system/places.h"
#include "host/prefs/plist.h"
#include "host/system/run_lock.h"
#include "host/logging/syslog_line.h"
#include "host/base/utf8.h"
#include "plugin/cache_preview.h"
#include "plugin/cache_walk.h"
#include "plugin/low_disk.h"
#include "plugin/outcome_report.h"
#include "plugin/qazu_plugin.h"
#include "plugin/run_request.h"
#include "state/per_user_state.h"
#include "tools/command_line.h"
#include "tools/json.h"
#include "tools/removal_progress.h"

namespace {

// Command that either previews the cache cleanup or runs it through the plug-in object and reports
// the result as text or as one JSON document. main parses the options, answers help and version,
// and fixes the system root before anything looks up a path. A dry run then goes to dryRun, which
// only lists; otherwise the plug-in runs, and the summary and exit status are taken from the
// report it leaves behind. Results go to standard output, errors and log lines to standard error,
// so JSON output stays parseable.
constexpr const char* kProgram = "qazu-cleanup";

using vfhost::plist::Value;

void usage(FILE* to) {
  std::fprintf(to,
               "usage: qazu-cleanup [--root DIR] [--deferred | --dry-run] [--if-low] [--json]\n"
               "                    [--quiet] [--verbose]\n"
               "Removes the listed caches from the current user's home folder, at most once\n"
               "per OS version, and says what was freed.\n"
               "\n"
               "  -r, --root DIR resolve the system's fixed paths under DIR (default /);\n"
               "                 DIR must be an existing folder\n"
               "  --deferred     move the caches aside and remove them in a slow background\n"
               "                 pass\n"
               "  -n, --dry-run  print what a full run would remove and the space it frees;\n"
               "                 remove and record nothing\n"
               "  --if-low       only when the cache folder's file system is low on space\n"
               "                 (LowDiskFreePercent, LowDiskFreeBytes), and then whatever\n"
               "                 the OS version, at the lowest priority, at most once an hour\n"
               "                 unless space halved, keeping what was used in the last\n"
               "                 LowDiskKeepMinutes and what a process holds open\n"
               "  --json         print one JSON document on standard output instead of text\n"
               "  -q, --quiet    no progress bar\n"
               "  -v, --verbose  also print the cleanup's log lines (on standard error)\n"
               "  -h, --help     show this and stop (whatever else is given)\n"
               "  --version      show the version and stop\n"
               "\n"
               "Exit status:\n"
               "  0  done (also when this OS version was cleaned already, or, with --if-low,\n"
               "     space is not low or the last low-disk run was too recent)\n"
               "  1  done, but some items could not be removed\n"
               "  2  the command line was refused\n"
               "  3  the run itself failed: the cleanup state could not be stored\n"
               "  129, 130, 143\n"
               "     stopped by SIGHUP, SIGINT or SIGTERM (128 + the signal): nothing is\n"
               "     printed on standard output, and the next run finishes the work\n");
}

// The document already ends with a line feed, so fputs adds none. A NUL in a text is written as an
// escape, so c_str() does not cut the output short.
void printJson(const Value& value) { std::fputs(ambrel::json::document(value).c_str(), stdout); }

// What --if-low found: the space, and the keep rules of a low-disk run.
struct LowDiskCheck {
  bool low = false;
  std::optional<std::uint64_t> available;
  std::string reason;  // not low: why
  qazu::SelectionRules rules;
};

// Reads the thresholds and measures the cache folder's file system; the
// whole cost of a run that finds space not low.
LowDiskCheck checkLowDisk() {
  LowDiskCheck check;
  const qazu::LowDiskPolicy policy = qazu::lowDiskPolicy(*VFPerUserState::currentPerUserState());
  const std::optional<vfhost::SpaceOnDisk> space = qazu::cacheFolderSpace();
  if (!space) {
    check.reason = "the space of the cache folder's file system cannot be measured";
    return check;
  }
  check.available = space->available;
  check.low = qazu::isLowOnSpace(*space, policy);
  if (!check.low) check.reason = "not low on space: " + qazu::spaceText(*space, policy);
  check.rules = qazu::lowDiskRules(policy);
  return check;
}

// Says that --if-low found space not low, as a skipped run says it.
int notLow(const LowDiskCheck& check, bool json, bool dry) {
  if (!json) {
    std::printf("skipped: %s\n", vfhost::escapedForPeople(check.reason).c_str());
    return qazu::kExitDone;
  }
  qazu::CleanupOutcome outcome;
  outcome.skipped = true;
  outcome.skipReason = check.reason;
  outcome.trigger = qazu::RunTrigger::LowDisk;
  outcome.freeBefore = check.available;
  Value details = qazu::outcomeDetails(outcome);
  if (dry) {
    Value::Dictionary entries = *details.asDictionary();
    entries["dryRun"] = Value::boolean(true);
    details = Value::dictionary(std::move(entries));
  }
  printJson(details);
  return qazu::kExitDone;
}

// Lists what the installed list names in the user's home folder; the
// version gate is not asked, so this shows what the next full run meets.
// With lowDisk (--if-low, space low), under that run's keep rules.
int dryRun(bool json, const std::optional<LowDiskCheck>& lowDisk) {
  const std::string home = vfhost::homeFolder().value_or(std::string());  // "": no home, nothing listed
  const qazu::Preview preview = qazu::previewCacheLocations(qazu::readCacheLocationList(), home,
                                                            lowDisk ? lowDisk->rules : qazu::SelectionRules());
  if (json) {
    Value::Array entries;
    for (const qazu::PreviewEntry& entry : preview.entries) {
      entries.push_back(Value::dictionary({
          {"path", Value::string(entry.path)},
          {"relative", Value::string(entry.relative)},
          {"folder", Value::boolean(entry.folder)},
          {"items", Value::integer(static_cast<std::int64_t>(entry.items))},
          {"bytes", Value::integer(static_cast<std::int64_t>(entry.bytes))},
      }));
    }
    Value::Dictionary document = {
        {"dryRun", Value::boolean(true)},
        {"home", Value::string(home)},
        {"entries", Value::array(std::move(entries))},
        {"items", Value::integer(static_cast<std::int64_t>(preview.items))},
        {"bytes", Value::integer(static_cast<std::int64_t>(preview.bytes))},
        {"exitStatus", Value::integer(qazu::kExitDone)},
    };
    if (lowDisk) {
      document["trigger"] = Value::string(std::string(qazu::triggerName(qazu::RunTrigger::LowDisk)));
      if (lowDisk->available) document["freeBefore"] = Value::unsignedInteger(*lowDisk->available);
    }
    printJson(Value::dictionary(std::move(document)));
    return qazu::kExitDone;
  }
  for (const qazu::PreviewEntry& entry : preview.entries) {
    std::printf("%10s  %s%s\n", vfhost::humanSize(entry.bytes).c_str(),
                qazu::displayPath(entry.path, home).c_str(), entry.folder ? "/" : "");
  }
  if (preview.entries.empty()) {
    std::printf("nothing to remove\n");
  } else {
    // Items as a real run counts them; the rows above are its entries.
    const std::size_t rows = preview.entries.size();
    const std::string entries = rows == 1 ? "the entry" : "the " + qazu::countOf(rows, "entry", "entries");
    std::printf("would free %s in %s (%s above); nothing was removed\n", vfhost::humanSize(preview.bytes).c_str(),
                qazu::countOf(preview.items, "item", "items").c_str(), entries.c_str());
  }
  return qazu::kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  vfhost::prepareBeforeThreads();  // first: cheap only while this is the only thread
  std::string root = "/";
  bool deferred = false, dry = false, ifLow = false, verbose = false, json = false, quiet = false;
  bool help = false, version = false;
  enum { kJson = 1000, kVersion, kDeferred, kIfLow };
  const std::vector<option> options = {
      {"root", required_argument, nullptr, 'r'}, {"deferred", no_argument, nullptr, kDeferred},
      {"dry-run", no_argument, nullptr, 'n'},    {"json", no_argument, nullptr, kJson},
      {"quiet", no_argument, nullptr, 'q'},      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, kVersion},
      {"if-low", no_argument, nullptr, kIfLow},  {nullptr, 0, nullptr, 0}};
  const bool parsed = ambrel::cli::parse(kProgram, argc, argv, "r:nqvh", options,
                                         [&](int option, const char* value) {
                                           switch (option) {
                                             case 'r': root = value; break;
                                             case kDeferred: deferred = true; break;
                                             case kIfLow: ifLow = true; break;
                                             case 'n': dry = true; break;
                                             case kJson: json = true; break;
                                             case 'q': quiet = true; break;
                                             case 'v': verbose = true; break;
                                             case 'h': help = true; break;
                                             case kVersion: version = true; break;
                                           }
                                         });
  if (!parsed) return qazu::kExitUsage;
  if (help) {
    usage(stdout);
    return qazu::kExitDone;
  }
  if (version) {
    ambrel::cli::printVersion(kProgram);
    return qazu::kExitDone;
  }
  if (dry && deferred) {
    ambrel::cli::error(kProgram, "--dry-run and --deferred cannot be combined");
    return qazu::kExitUsage;
  }
  if (ifLow && deferred) {
    ambrel::cli::error(kProgram, "--if-low and --deferred cannot be combined");
    return qazu::kExitUsage;
  }
  std::string resolvedRoot;
  if (!ambrel::cli::resolveRoot(kProgram, root, resolvedRoot)) return qazu::kExitUsage;

  (void)std::setlocale(LC_ALL, "");  // a locale that cannot be had leaves the C locale
  // Before any thread starts: every fixed path resolves under the root.
  vfhost::setSystemRoot(resolvedRoot);
  // The walk's lines may go to the log in batches: this program never calls
  // openlog, so they carry the identity syslog(3) would give them.
  vfhost::allowBatchedSyslog(true);
  if (verbose && (!dry || ifLow)) {
    // Lines carry file names: a newline or a terminal escape in one is shown
    // escaped, never acted on.
    vfhost::setSyslogObserver([](int, const std::string& line) {
      std::fprintf(stderr, "%s\n", vfhost::escapedForPeople(line).c_str());
    });
  }
  std::optional<LowDiskCheck> lowDisk;
  if (ifLow) {
    lowDisk = checkLowDisk();
    if (!lowDisk->low) return notLow(*lowDisk, json, dry);
  }
  if (dry) return dryRun(json, lowDisk);
  // Before the run starts its threads, which inherit it: a low-disk run
  // works at the background queue's priority, whatever started it.
  if (lowDisk) vfhost::dispatch::lowerCallingThread();
  ambrel::cli::takeStopSignals();  // after the dry run, which a signal ends at once

  QazuPluginSettings settings = QazuPluginSettings::shared();
  if (lowDisk) {
    // The user did not start this run: tell them what it freed. Bounded at
    // a second; a desktop without a notification service is no failure.
    settings.announceFreed = [](std::uint64_t bytes) {
      (void)vfhost::desktop_notification::show({.appName = "Ambrel",
                                                .icon = "drive-harddisk",
                                                .summary = vfhost::desktop_notification::freedSummary(bytes),
                                                .body = "Caches that had not been used lately were removed."});
    };
  }
  auto plugin = std::make_shared<QazuPlugin>(std::move(settings));
  // Only on a terminal, drawn from the run's own counters.
  std::optional<ambrel::RunProgressBar> bar;
  if (!json && !quiet && isatty(STDOUT_FILENO) != 0) bar.emplace(*plugin, "");
  bool completed = false;
  std::string error;
  const qazu::RunRequest request =
      lowDisk ? qazu::RunRequest{.mode = qazu::RemovalMode::Normal,
                                 .gate = qazu::RunGate::Hourly,
                                 .trigger = qazu::RunTrigger::LowDisk}
              : qazu::RunRequest{.mode = deferred ? qazu::RemovalMode::Deferred : qazu::RemovalMode::Normal,
                                 .gate = qazu::RunGate::OncePerOsVersion,
                                 .trigger = qazu::RunTrigger::OnDemand};
  plugin->run(
      request,
      [&](bool ok, std::shared_ptr<const VFError> failure) {
        completed = true;
        if (!ok) error = failure ? failure->description : "failed";
      },
      [](float, const std::string*) {});

  if (bar) {
    bar->finish();
    bar.reset();
  }
  // Stopped: the run left the work for the next one, and said so in the log.
  if (const int stopped = ambrel::cli::reportStop(kProgram)) return stopped;
  const VFFirstLoginRunReport report = plugin->lastRunReport();
  int status = qazu::exitStatus(report.status);
  if (!completed) {
    error = "the cleanup returned without completing";
    status = qazu::kExitRunFailed;
  }
  if (json) {
    printJson(report.details);
  } else {
    std::printf("%s\n", report.summary.c_str());
  }
  if (!error.empty()) {
    ambrel::cli::error(kProgram, error);
  } else if (!plugin->lastOutcome().stateStored) {
    const std::optional<std::string> folder = vfhost::userPreferencesFolderPath();
    ambrel::cli::error(kProgram, "the cleanup state could not be stored in " +
                                     folder.value_or(std::string("the preferences")) +
                                     "; the next run will clean again");
  }
  return status;
}
