// SPDX-License-Identifier: MIT
// The first-login setup host: loads every plug-in bundle and drives each one
// through the first-login protocol, then says what each run did.
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/files/before_threads.h"
#include "host/system/places.h"
#include "host/prefs/plist.h"
#include "host/bus/stop_signals.h"
#include "host/logging/syslog_line.h"
#include "tools/bundle_loader.h"
#include "tools/command_line.h"
#include "tools/json.h"
#include "tools/removal_progress.h"

namespace {

// Loads the plug-ins of one folder, runs them one after another and turns what each reports or
// throws into a PluginResult. main sets the root, loads the bundles and asks each plug-in for its
// names, then hands it to runPlugin unless only a list is wanted. runPlugin joins the completion
// handler's verdict with the plug-in's optional outcome report. The collected results feed the
// JSON document or the closing count, and the highest exit code met becomes the exit status, so
// one broken plug-in does not stop the others.
constexpr const char* kProgram = "ambrel-firstlogin";

// Exit statuses; when several apply the highest is given.
constexpr int kExitDone = 0;
// The numbers rank by severity, because main combines them with std::max. A new status has to be
// numbered by its rank.
constexpr int kExitItemsStayed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRunFailed = 3;
constexpr int kExitNotLoaded = 4;

using vfhost::plist::Value;

void usage(FILE* to) {
  std::fprintf(to,
               "usage: ambrel-firstlogin [--root DIR] [--list] [--json] [--quiet]\n"
               "Runs every first-login plug-in in DIR/System/Library/Halvek/AmbrelPlugins\n"
               "for the current user and says what each one did.\n"
               "\n"
               "  -r, --root DIR  resolve the system's fixed paths under DIR (default /);\n"
               "                  DIR must be an existing folder\n"
               "  -l, --list      show the plug-ins found and stop\n"
               "  --json          print one JSON document on standard output instead of text\n"
               "  -q, --quiet     no progress bar\n"
               "  -h, --help      show this and stop (whatever else is given)\n"
               "  --version       show the version and stop\n"
               "\n"
               "Exit status (the highest that applies):\n"
               "  0  every plug-in did its work (a run with nothing to do included)\n"
               "  1  a plug-in did its work, but some items could not be removed\n"
               "  2  the command line was refused\n"
               "  3  a plug-in's run failed: its state could not be stored, it failed,\n"
               "     or it returned without completing\n"
               "  4  a plug-in could not be loaded\n"
               "  129, 130, 143\n"
               "     stopped by SIGHUP, SIGINT or SIGTERM (128 + the signal), as at a\n"
               "     logout: the plug-ins not run yet are not started, nothing more is\n"
               "     printed on standard output, and the next run finishes the work\n");
}

// For a plug-in without counters of its own: its progress reports, which may
// come from its timer thread as well as from the calling one; one lock keeps
// the bar whole. Only on a terminal.
class ProgressBar {
 public:
  explicit ProgressBar(bool shown) : shown_(shown) {}

  void report(float fraction) {
    if (!shown_) return;
    std::lock_guard lock(mutex_);
    // A plug-in may report anything; NaN or a huge value must not reach the
    // conversion to int.
    if (!(fraction >= 0.0f)) fraction = 0.0f;
    if (fraction > 1.0f) fraction = 1.0f;
    // The fraction lies between 0 and 1 here, so the result is 0 to 100: 0.456 gives 46.
    const int percent = static_cast<int>(std::lround(fraction * 100.0f));
    constexpr int kWidth = 30;
    // Integer division rounds down, so the bar is full only at 100: 50 fills 15 places, 99 fills
    // 29.
    const int filled = percent * kWidth / 100;
    // The precision cuts the row of signs to the filled part, and the field width pads an empty
    // string for the rest. The row must have at least kWidth signs, or the closing bracket would
    // shift. The carriage return redraws the same line.
    std::printf("\r  [%.*s%*s] %3d%%", filled, "##############################", kWidth - filled,
                "", percent);
    // The line has no newline, so on a terminal it might not appear without a flush.
    std::fflush(stdout);
    drawn_ = true;
  }

  // Clears the bar's line, so that the summary takes its place.
  void finish() {
    std::lock_guard lock(mutex_);
    // Skipped when nothing was drawn, which keeps the escape sequence out of files, pipes and JSON
    // output.
    if (drawn_) std::printf("\r\033[K");
    shown_ = false;
  }

 private:
  std::mutex mutex_;
  bool shown_;
  bool drawn_ = false;
};

// One per bundle, filled as far as that bundle got. Empty strings and null details mean there is
// nothing to say, and resultValue leaves them out.
struct PluginResult {
  std::string bundle, identifier, name;
  // With --list a plug-in that could be loaded and named gets "loaded" instead.
  std::string status;  // done, doneWithFailures, failed, notCompleted, notLoaded
  std::string summary;
  std::string error;
  Value details;
  int exit = kExitDone;
};

// Gives the status words of the JSON output. The value comes from a plug-in, so one outside the
// enumerators is possible and counts as failed.
const char* statusName(VFFirstLoginRunStatus status) {
  switch (status) {
    case VFFirstLoginRunStatus::Done: return "done";
    case VFFirstLoginRunStatus::DoneWithFailures: return "doneWithFailures";
    case VFFirstLoginRunStatus::Failed: return "failed";
  }
  return "failed";
}

// Must stay in step with statusName, so that the word and the exit code of a result agree.
int statusExit(VFFirstLoginRunStatus status) {
  switch (status) {
    case VFFirstLoginRunStatus::Done: return kExitDone;
    case VFFirstLoginRunStatus::DoneWithFailures: return kExitItemsStayed;
    case VFFirstLoginRunStatus::Failed: return kExitRunFailed;
  }
  return kExitRunFailed;
}

// Drives one loaded plug-in. Every call into it is guarded: a plug-in that
// throws has failed, and the host goes on with the next.
void runPlugin(VFFirstLoginConfiguration& plugin, PluginResult& result, bool bar) {
  // A plug-in that shows its counters is drawn from them; its progress
  // reports then say nothing more.
  auto* counted = bar ? dynamic_cast<VFFirstLoginProgress*>(&plugin) : nullptr;
  std::optional<ambrel::RunProgressBar> countedView;
  if (counted) countedView.emplace(*counted, "  ");
  ProgressBar view(bar && !counted);
  std::mutex mutex;
  bool done = false, success = false;
  std::string errorText;
  try {
    plugin.completeSetupWithHandler(
        [&](bool ok, std::shared_ptr<const VFError> error) {
          std::lock_guard lock(mutex);
          done = true;
          success = ok && !error;
          if (error) errorText = error->description;
        },
        [&view](float fraction, const std::string*) { view.report(fraction); });
  } catch (const std::exception& e) {
    errorText = e.what();
  } catch (...) {
    errorText = "unknown error";
  }
  view.finish();
  if (countedView) {
    countedView->finish();
    countedView.reset();
  }

  std::lock_guard lock(mutex);
  if (!done) {
    result.status = "notCompleted";
    result.error = errorText.empty() ? "returned without completing" : "failed: " + errorText;
    result.exit = kExitRunFailed;
    return;
  }
  auto* outcome = dynamic_cast<VFFirstLoginOutcome*>(&plugin);
  VFFirstLoginRunReport report;
  if (outcome) {
    try {
      report = outcome->lastRunReport();
    } catch (...) {
      report.status = VFFirstLoginRunStatus::Failed;
      report.summary = "its outcome report failed";
    }
  }
  if (!success) {
    report.status = VFFirstLoginRunStatus::Failed;
    result.error = errorText.empty() ? "failed" : errorText;
  }
  result.status = statusName(report.status);
  result.summary = report.summary;
  result.details = report.details;
  result.exit = statusExit(report.status);
}

// bundle and status are present in each entry; a reader of the JSON must expect the other keys to
// be absent.
Value resultValue(const PluginResult& result) {
  Value::Dictionary entry = {{"bundle", Value::string(result.bundle)},
                             {"status", Value::string(result.status)}};
  if (!result.identifier.empty()) entry["identifier"] = Value::string(result.identifier);
  if (!result.name.empty()) entry["name"] = Value::string(result.name);
  if (!result.summary.empty()) entry["summary"] = Value::string(result.summary);
  if (!result.error.empty()) entry["error"] = Value::string(result.error);
  if (result.details) entry["outcome"] = result.details;
  return Value::dictionary(std::move(entry));
}

}  // namespace

int main(int argc, char** argv) {
  vfhost::prepareBeforeThreads();  // first: cheap only while this is the only thread
  std::string root = "/";
  bool list = false, json = false, quiet = false, help = false, version = false;
  enum { kJson = 1000, kQuiet, kVersion };
  const std::vector<option> options = {
      {"root", required_argument, nullptr, 'r'}, {"list", no_argument, nullptr, 'l'},
      {"json", no_argument, nullptr, kJson},     {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0}};
  const bool parsed = ambrel::cli::parse(kProgram, argc, argv, "r:lqh", options,
                                         [&](int option, const char* value) {
                                           switch (option) {
                                             case 'r': root = value; break;
                                             case 'l': list = true; break;
                                             case kJson: json = true; break;
                                             case 'q': quiet = true; break;
                                             case 'h': help = true; break;
                                             case kVersion: version = true; break;
                                           }
                                         });
  if (!parsed) return kExitUsage;
  if (help) {
    usage(stdout);
    return kExitDone;
  }
  if (version) {
    ambrel::cli::printVersion(kProgram);
    return kExitDone;
  }
  std::string resolvedRoot;
  if (!ambrel::cli::resolveRoot(kProgram, root, resolvedRoot)) return kExitUsage;

  (void)std::setlocale(LC_ALL, "");  // a locale that cannot be had leaves the C locale
  // Before any thread starts: every fixed path resolves under the root.
  vfhost::setSystemRoot(resolvedRoot);
  // The walk's lines may go to the log in batches: this program never calls
  // openlog, so they carry the identity syslog(3) would give them.
  vfhost::allowBatchedSyslog(true);

  ambrel::cli::takeStopSignals();  // before a plug-in can start a thread
  const std::string folder = ambrel::pluginFolder();
  std::vector<ambrel::LoadedBundle> bundles = ambrel::loadBundles(folder);
  if (bundles.empty() && !json) std::printf("No plug-ins in %s\n", folder.c_str());

  const bool bar = !json && !quiet && isatty(STDOUT_FILENO) != 0;
  std::vector<PluginResult> results;
  int exitStatus = kExitDone;
  for (ambrel::LoadedBundle& bundle : bundles) {
    PluginResult& result = results.emplace_back();
    result.bundle = bundle.name;
    if (!bundle.loaded()) {
      result.status = "notLoaded";
      result.error = bundle.error;
      result.exit = kExitNotLoaded;
      ambrel::cli::error(kProgram, "cannot load " + bundle.name + ": " + bundle.error);
      exitStatus = std::max(exitStatus, result.exit);
      continue;
    }
    VFFirstLoginConfiguration& plugin = *bundle.plugin;
    try {
      result.identifier = plugin.pluginIdentifier();
      result.name = plugin.pluginDisplayName();
    } catch (...) {
      result.status = "failed";
      result.error = "it failed to name itself";
      result.exit = kExitRunFailed;
      ambrel::cli::error(kProgram, bundle.name + ": " + result.error);
      exitStatus = std::max(exitStatus, result.exit);
      continue;
    }
    if (list) {
      result.status = "loaded";
      if (!json)
        std::printf("%s\t%s\t(%s)\n", result.identifier.c_str(), result.name.c_str(),
                    bundle.name.c_str());
      continue;
    }

    if (!json) {
      std::printf("%s (%s)\n", result.name.c_str(), result.identifier.c_str());
      std::fflush(stdout);
    }
    if (vfhost::stopRequested()) break;
    runPlugin(plugin, result, bar);
    if (vfhost::stopRequested()) break;
    exitStatus = std::max(exitStatus, result.exit);
    if (!result.error.empty()) {
      ambrel::cli::error(kProgram, result.identifier + ": " + result.error);
    } else if (result.exit == kExitRunFailed) {
      ambrel::cli::error(kProgram, result.identifier + ": " + result.summary);
    }
    if (!json) {
      std::printf("  %s: %s\n", result.identifier.c_str(),
                  result.summary.empty() ? result.status.c_str() : result.summary.c_str());
    }
  }

  // Stopped: what was left is the next run's, and the plug-in logged it.
  if (const int stopped = ambrel::cli::reportStop(kProgram)) return stopped;
  if (json) {
    Value::Array plugins;
    for (const PluginResult& result : results) plugins.push_back(resultValue(result));
    std::fputs(ambrel::json::document(Value::dictionary({
                                          {"plugins", Value::array(std::move(plugins))},
                                          {"exitStatus", Value::integer(exitStatus)},
                                      }))
                   .c_str(),
               stdout);
  } else if (!list) {
    int completed = 0, failed = 0, broken = 0;
    for (const PluginResult& result : results) {
      if (result.status == "notLoaded") ++broken;
      else if (result.exit >= kExitRunFailed) ++failed;
      else ++completed;
    }
    std::printf("%d plug-in(s): %d completed, %d failed, %d could not be loaded\n",
                static_cast<int>(results.size()), completed, failed, broken);
  }
  return exitStatus;
}
