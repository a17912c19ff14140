// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

// What a cleanup run is asked to do, from the command line (or the
// first-login host) down to the removal: how it removes, which gate lets it
// go, and what started it. Failure rule: plain values; nothing fails.
namespace qazu {

// How the listed caches go. Normal: removed where they lie, by the walk's
// pool of threads. Deferred: moved into the holding folder and removed
// there by a paced pass on the lowest-priority queue.
enum class RemovalMode { Normal, Deferred };

// What must let the run go before it walks. OncePerOsVersion: the version
// gate (the recorded version against the running one; a run it lets go
// records the running one). None: the run goes, and the recorded version is
// left as it is. Hourly: as None, but the run ends when the last run under
// this gate was less than an hour ago and the space available now is not
// below half of what that run left (plugin/low_disk.h).
enum class RunGate { OncePerOsVersion, None, Hourly };

// What started the run.
enum class RunTrigger {
  FirstLogin,  // the first-login host (completeSetupWithHandler)
  OnDemand,    // qazu-cleanup, started by hand
  LowDisk,     // qazu-cleanup --if-low, when the cache folder's file system is low on space
};

// The trigger as the journal's QAZU_TRIGGER and --json's "trigger" name it.
constexpr std::string_view triggerName(RunTrigger trigger) {
  switch (trigger) {
    case RunTrigger::FirstLogin: return "first-login";
    case RunTrigger::OnDemand: return "on-demand";
    case RunTrigger::LowDisk: return "low-disk";
  }
  return "first-login";
}

struct RunRequest {
  RemovalMode mode = RemovalMode::Normal;
  RunGate gate = RunGate::OncePerOsVersion;
  RunTrigger trigger = RunTrigger::FirstLogin;

  [[nodiscard]] constexpr bool deferred() const { return mode == RemovalMode::Deferred; }
};

}  // namespace qazu
