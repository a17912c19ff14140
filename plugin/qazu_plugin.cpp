// SPDX-License-Identifier: MIT
#include "plugin/qazu_plugin.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "host/bus/dispatch.h"
#include "host/bus/notify.h"
#include "host/system/os_release.h"
#include "host/system/places.h"
#include "host/system/run_lock.h"
#include "host/bus/stop_signals.h"
#include "host/logging/syslog_line.h"
#include "plugin/cache_preview.h"
#include "plugin/cache_walk.h"
#include "plugin/deferred_removal.h"
#include "plugin/low_disk.h"
#include "plugin/outcome_report.h"
#include "state/per_user_state.h"

QazuPluginSettings QazuPluginSettings::shared() {
  QazuPluginSettings settings;
  settings.stateRecord = &VFPerUserState::currentPerUserState;
  return settings;
}

QazuPlugin::QazuPlugin(QazuPluginSettings settings) : settings_(std::move(settings)) {}

std::string QazuPlugin::pluginIdentifier() const try {
  return kQazuIdentifier;
} catch (...) {
  return {};  // only an allocation can fail here, and nothing may cross into the host
}
double QazuPlugin::estimatedCompletionTime() const { return 0.5; }
double QazuPlugin::maximumTimeToLive() const { return 5; }
bool QazuPlugin::isDiskIOBound() const { return true; }

void QazuPlugin::completeSetupWithHandler(CompletionHandler handler, ProgressHandler progress) {
  // run lets nothing through; the moves cannot throw.
  run(qazu::RunRequest{.mode = qazu::RemovalMode::Normal,
                       .gate = qazu::RunGate::OncePerOsVersion,
                       .trigger = qazu::RunTrigger::FirstLogin},
      std::move(handler), std::move(progress));
}

namespace {

// How a wait for another run ended.
enum class WaitEnd {
  Posted,         // its notification came
  TimedOut,       // nothing came in time
  HolderFinished, // its lock went free and it stored the flag cleared
  HolderDied,     // its lock went free with its flag still stored set
  Stopped,        // this process was asked to stop (vfhost::stopSignal)
};

// Waits for the end of the run that holds the lock (or, with no lock to be
// had, of the run that set the flag): until the notification, the deadline,
// or the lock going free. The lock is polled so that a post that came before
// the observer was in place, or a holder that died, does not cost the whole
// wait.
WaitEnd waitForOtherRun(vfhost::RunLock& lock, VFPerUserState& state,
                        std::chrono::nanoseconds timeout) {
  vfhost::syslogLine(qazu::kCleanupLogPriority, "Cache cleanup: another instance already running");
  auto done = std::make_shared<vfhost::dispatch::Signal>();
  auto observation = vfhost::notify::observe(kCacheCleanupCompleteNotification, [done] {
    vfhost::syslogLine(qazu::kCleanupLogPriority, "%s", kCacheCleanupCompleteNotification);
    done->signal();
  });
  constexpr auto kPoll = std::chrono::milliseconds(200);
  // A holder posts before it lets the lock go; the post may still be on its
  // way when the lock is seen free (it is then logged like any other).
  constexpr auto kPostGrace = std::chrono::milliseconds(500);
  // Once the lock is this run's, what the holder stored says how it ended,
  // whatever a post said: anyone on the bus can post, and a holder can die
  // between a post and its last store.
  const auto ended = [&lock, &state](WaitEnd end) {
    if (lock.state() == vfhost::RunLock::State::Busy && !lock.retry()) return end;
    if (!lock.held()) return end;  // no lock to be had: the post or the deadline is all there is
    // A record that is never loaded cannot tell what the holder stored.
    if (!VFPerUserState::loadsFromUserDefaults()) return WaitEnd::HolderDied;
    // Only what the holder stored: the record's other values may hold
    // another component's changes, not stored yet.
    state.reloadCacheCleanupFromUserDefaults();
    return state.lastCacheCleanupStillRunning() ? WaitEnd::HolderDied : WaitEnd::HolderFinished;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return ended(WaitEnd::TimedOut);
    if (done->waitFor(std::min<std::chrono::nanoseconds>(left, kPoll))) return ended(WaitEnd::Posted);
    if (vfhost::stopRequested()) return WaitEnd::Stopped;
    if (lock.state() == vfhost::RunLock::State::Busy && lock.retry()) {
      (void)done->waitFor(kPostGrace);
      return ended(WaitEnd::HolderFinished);
    }
  }
}

std::string recordedVersion(const VFPerUserState& state) {
  std::optional<std::string> recorded = state.lastCacheCleanupProductVersion();
  if (!recorded) recorded = state.lastPreLoginTasksPerformedVersion();
  return recorded.value_or("");
}

}  // namespace

void QazuPlugin::run(const qazu::RunRequest& request, CompletionHandler handler, ProgressHandler progress) {
  // The completion is called once, whatever is thrown where. A plain lambda:
  // its conversion to a CompletionHandler (which may allocate) happens inside
  // the try below.
  bool completed = false;
  const auto completeOnce = [&](bool ok, std::shared_ptr<const VFError> error) {
    if (std::exchange(completed, true)) return;
    handler(ok, std::move(error));
  };
  try {
    std::string failure;
    try {
      runCleanup(request, completeOnce, progress);
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    enterPhase(VFFirstLoginRunPhase::Idle);
    qazu::CleanupOutcome outcome;
    outcome.deferred = request.deferred();
    outcome.trigger = request.trigger;
    finishRun(outcome, failure);
    auto error = std::make_shared<VFError>();
    error->code = 1;
    error->description = "cache cleanup failed: " + failure;
    completeOnce(false, std::move(error));
  } catch (...) {
    // Not even the failure could be reported (no memory left); the host sees
    // no completion, never an exception.
  }
}

void QazuPlugin::runCleanup(const qazu::RunRequest& request, const CompletionHandler& complete,
                            const ProgressHandler& progress) {
  resetProgress();
  progress(0.0f, nullptr);
  std::shared_ptr<VFPerUserState> state =
      settings_.stateRecord ? settings_.stateRecord() : nullptr;
  if (!state) throw std::runtime_error("no state record");
  qazu::CleanupOutcome outcome;
  outcome.deferred = request.deferred();
  outcome.trigger = request.trigger;
  const bool lowDisk = request.trigger == qazu::RunTrigger::LowDisk;

  vfhost::RunLock lock = takeRunLock();
  const Admission admission = admit(request, lock, state, outcome, progress);
  switch (admission) {
    case Admission::Stopped:
      stopRun(outcome, complete);
      return;
    case Admission::Skipped:
      finishRun(outcome, {});
      complete(true, nullptr);
      return;
    case Admission::Fresh:
    case Admission::FinishingDeadRun:
      break;
  }
  const bool finishingDeadRun = admission == Admission::FinishingDeadRun;
  if (lowDisk && !outcome.freeBefore) {
    if (const auto space = qazu::cacheFolderSpace()) outcome.freeBefore = space->available;
  }

  _elapsedTime.store(0.0);
  vfhost::dispatch::RepeatingTimer timer(settings_.progressPeriod, progressTick(progress));
  timer.start();
  const std::vector<std::string> lines = qazu::readCacheLocationList();
  // What the request keeps of the listed entries, the same for the totals
  // and the walk: the exempt folders always; a low-disk run also what was
  // used lately and what a process holds open, judged against one clock
  // reading and one scan of /proc.
  const qazu::SelectionRules rules =
      lowDisk ? qazu::lowDiskRules(qazu::lowDiskPolicy(*state)).prepared() : qazu::SelectionRules{};
  measureTotals(lines, rules);
  removeListed(request, lines, rules, finishingDeadRun, outcome);
  if (vfhost::stopRequested()) {
    timer.cancel();
    stopRun(outcome, complete);
    return;
  }

  // Best effort: a run waiting for it without a bus to carry it sees the
  // running flag cleared and the lock free at its next poll instead.
  (void)vfhost::notify::post(kCacheCleanupCompleteNotification);
  state->setLastCacheCleanupStillRunning(false);
  outcome.stateStored = state->writeToDefaults() && outcome.stateStored;
  timer.cancel();
  if (lowDisk || request.gate == qazu::RunGate::Hourly) {
    const std::optional<vfhost::SpaceOnDisk> space = qazu::cacheFolderSpace();
    if (space && lowDisk) outcome.freeAfter = space->available;
    // Still under the lock: the next run's hourly rule reads what this one left.
    if (space && request.gate == qazu::RunGate::Hourly)
      (void)qazu::writeLowDiskMemo({static_cast<std::int64_t>(std::time(nullptr)), space->available});  // logged
  }
  enterPhase(VFFirstLoginRunPhase::Done);
  finishRun(outcome, {});
  if (lowDisk && outcome.bytesFreed() > 0 && settings_.announceFreed) {
    try {
      settings_.announceFreed(outcome.bytesFreed());
    } catch (...) {
      // The notification is a courtesy: the run did its work either way.
    }
  }
  complete(true, nullptr);
}

void QazuPlugin::resetProgress() {
  std::lock_guard lock(progressMutex_);
  phase_ = VFFirstLoginRunPhase::Idle;
  itemsTotal_ = bytesTotal_ = 0;
  totalsKnown_ = false;
  counters_.items.store(0);
  counters_.bytes.store(0);
}

vfhost::RunLock QazuPlugin::takeRunLock() {
  vfhost::RunLock lock = vfhost::RunLock::tryAcquireForUser(kCleanupRunLockName);
  if (lock.state() == vfhost::RunLock::State::Unavailable) {
    // Without the lock the running flag is the only guard, as it always was.
    vfhost::syslogLine(qazu::kCleanupLogPriority, "Cache cleanup: no run lock at %s: %s",
                       lock.path().c_str(), std::strerror(lock.error()));
  }
  return lock;
}

QazuPlugin::Admission QazuPlugin::admit(const qazu::RunRequest& request, vfhost::RunLock& lock,
                                        const std::shared_ptr<VFPerUserState>& state, qazu::CleanupOutcome& outcome,
                                        const ProgressHandler& progress) {
  bool deadRun = false;
  if (lock.state() == vfhost::RunLock::State::Busy || (!lock.held() && state->lastCacheCleanupStillRunning())) {
    if (const std::optional<Admission> ended = waitForOther(lock, *state, outcome)) return *ended;
    deadRun = true;  // the other run's lock went free with its flag stored set
  } else {
    deadRun = lock.held() && state->lastCacheCleanupStillRunning();
  }
  if (deadRun) {
    finishDeadRun(request, *state, outcome);
    return Admission::FinishingDeadRun;
  }
  state->setLastCacheCleanupStillRunning(true);
  if (!passGate(request, state, outcome, progress)) return Admission::Skipped;
  return Admission::Fresh;
}

std::optional<QazuPlugin::Admission> QazuPlugin::waitForOther(vfhost::RunLock& lock, VFPerUserState& state,
                                                              qazu::CleanupOutcome& outcome) {
  {
    std::lock_guard progressLock(progressMutex_);
    phase_ = VFFirstLoginRunPhase::Waiting;
    waitStarted_ = std::chrono::steady_clock::now();
  }
  const WaitEnd end = waitForOtherRun(lock, state, settings_.waitTimeout);
  enterPhase(VFFirstLoginRunPhase::Idle);
  if (end == WaitEnd::Stopped) return Admission::Stopped;
  if (end == WaitEnd::HolderDied) return std::nullopt;
  // Anyone on the bus can post, and a time-out says nothing of the other
  // run: while it holds the lock, the flag it stored set stays so, in the
  // file and in this record (which a later store of anyone's would write),
  // so that if it dies the next run still finishes its work. Without a lock
  // the flag is cleared, as it always was.
  if (lock.state() != vfhost::RunLock::State::Busy) {
    state.setLastCacheCleanupStillRunning(false);
    outcome.stateStored = state.writeToDefaults();
  }
  outcome.skipped = true;
  outcome.skipReason = end == WaitEnd::TimedOut ? "another cleanup was still running"
                                                : "another cleanup ran at the same time";
  return Admission::Skipped;
}

void QazuPlugin::finishDeadRun(const qazu::RunRequest& request, VFPerUserState& state,
                               qazu::CleanupOutcome& outcome) {
  // The flag was stored set by a run whose lock is gone: it died before its
  // end, and the version it recorded would skip this run. Its work is done
  // now; the flag stays set (and stored) until this run's own end. A run
  // without the version gate leaves the recorded version as it is.
  vfhost::syslogLine(qazu::kCleanupLogPriority,
                     "Cache cleanup: the previous run did not finish; finishing its work");
  state.setLastCacheCleanupStillRunning(true);
  if (request.gate == qazu::RunGate::OncePerOsVersion) {
    if (std::optional<std::string> current = vfhost::productVersion())
      state.setLastCacheCleanupProductVersion(current);
  }
  outcome.stateStored = state.writeToDefaults();
}

bool QazuPlugin::passGate(const qazu::RunRequest& request, const std::shared_ptr<VFPerUserState>& state, qazu::CleanupOutcome& outcome,
                          const ProgressHandler& progress) {
  switch (request.gate) {
    case qazu::RunGate::Hourly: {
      const std::optional<vfhost::SpaceOnDisk> space = qazu::cacheFolderSpace();
      if (space) outcome.freeBefore = space->available;
      // Space that cannot be measured has not halved: only the hour counts.
      const std::optional<std::string> held = qazu::hourlyRuleHolds(
          qazu::readLowDiskMemo(), static_cast<std::int64_t>(std::time(nullptr)),
          space ? space->available : UINT64_MAX);
      if (held) {
        progress(1.0f, nullptr);
        state->setLastCacheCleanupStillRunning(false);
        outcome.skipped = true;
        outcome.skipReason = *held;
        return false;
      }
      outcome.stateStored = state->writeToDefaults();  // the running flag, as for None
      return true;
    }
    case qazu::RunGate::None:
      // The running flag still has to be stored set: a run that dies on
      // the way is finished by the next one.
      outcome.stateStored = state->writeToDefaults();
      return true;
    case qazu::RunGate::OncePerOsVersion:
      break;
  }
  gateStored_.store(true);
  if (_versionCheckSaysDoNothing(state)) {
    progress(1.0f, nullptr);
    state->setLastCacheCleanupStillRunning(false);
    outcome.skipped = true;
    outcome.skipReason = "same OS version " + recordedVersion(*state);
    return false;
  }
  outcome.stateStored = gateStored_.load();
  return true;
}

std::function<void()> QazuPlugin::progressTick(const ProgressHandler& progress) {
  std::shared_ptr<QazuPlugin> self = shared_from_this();
  const double tick = std::chrono::duration<double>(settings_.progressPeriod).count();
  return [self, progress, tick] {
    try {
      double elapsed = self->_elapsedTime.load() + tick;
      self->_elapsedTime.store(elapsed);
      double fraction = std::min(1.0, elapsed / self->estimatedCompletionTime());
      progress(static_cast<float>(fraction), nullptr);
    } catch (...) {
      // A tick that fails reports nothing; the next one tries again.
    }
  };
}

void QazuPlugin::measureTotals(const std::vector<std::string>& lines, const qazu::SelectionRules& rules) {
  if (!totalsWanted_.load()) return;
  enterPhase(VFFirstLoginRunPhase::Measuring);
  const qazu::Preview preview =
      qazu::previewCacheLocations(lines, vfhost::homeFolder().value_or(std::string()), rules);
  std::lock_guard progressLock(progressMutex_);
  itemsTotal_ = preview.items;  // everything below the rows, as the walk counts
  bytesTotal_ = preview.bytes;
  totalsKnown_ = true;
}

void QazuPlugin::removeListed(const qazu::RunRequest& request, const std::vector<std::string>& lines,
                              const qazu::SelectionRules& rules, bool finishingDeadRun,
                              qazu::CleanupOutcome& outcome) {
  enterPhase(VFFirstLoginRunPhase::Walking);
  qazu::HoldingFolder holding = qazu::prepareHoldingFolder();
  if (finishingDeadRun && holding.usable()) {
    // What a dead deferred run moved aside goes first, in either mode (a
    // normal run would leave it to the next boot), at this run's pace, so
    // that nothing of it is in the way of this run's items.
    qazu::removeHoldingFolder(holding, request.deferred() ? qazu::RemovalPace::Paced : qazu::RemovalPace::Unpaced);
    holding = qazu::prepareHoldingFolder();
  }
  qazu::WalkResult walked = qazu::walkCacheLocations(lines, request.deferred(), holding, &counters_, rules);
  outcome.locations = std::move(walked.locations);
  if (request.deferred() && !vfhost::stopRequested()) removeInBackground(holding, walked, outcome);
}

void QazuPlugin::removeInBackground(const qazu::HoldingFolder& holding, qazu::WalkResult& walked,
                                    qazu::CleanupOutcome& outcome) {
  auto removed = std::make_shared<vfhost::dispatch::Signal>();
  {
    // The background pass counts its items through the process's removal
    // counter as it goes; its space is known when it ends.
    std::lock_guard progressLock(progressMutex_);
    backgroundBase_ = static_cast<std::uint32_t>(qazu::tarpitCount());
    phase_ = VFFirstLoginRunPhase::Background;
  }
  auto went = std::make_shared<qazu::HeldRemoval>();
  qazu::startDeferredRemoval(holding, std::move(walked.held), std::move(walked.inPlace), removed, went);
  removed->wait();
  qazu::countHeldRemoval(outcome.locations, *went);
  std::uint64_t bytes = 0;
  for (const vfhost::RemoveResult& result : *went) bytes += result.bytesFreed;
  std::lock_guard progressLock(progressMutex_);
  counters_.items.fetch_add(static_cast<std::uint32_t>(qazu::tarpitCount()) - backgroundBase_);
  counters_.bytes.fetch_add(bytes);
  phase_ = VFFirstLoginRunPhase::Done;
}

void QazuPlugin::enterPhase(VFFirstLoginRunPhase phase) {
  std::lock_guard lock(progressMutex_);
  phase_ = phase;
}

void QazuPlugin::setProgressTotalsWanted(bool wanted) noexcept { totalsWanted_.store(wanted); }

VFFirstLoginRunProgress QazuPlugin::runProgress() const noexcept {
  VFFirstLoginRunProgress snapshot;
  std::lock_guard lock(progressMutex_);
  snapshot.phase = phase_;
  snapshot.totalsKnown = totalsKnown_ ? 1 : 0;
  snapshot.itemsTotal = itemsTotal_;
  snapshot.bytesTotal = bytesTotal_;
  snapshot.itemsDone = counters_.items.load();
  snapshot.bytesDone = counters_.bytes.load();
  if (phase_ == VFFirstLoginRunPhase::Background)
    snapshot.itemsDone += static_cast<std::uint32_t>(qazu::tarpitCount()) - backgroundBase_;
  if (phase_ == VFFirstLoginRunPhase::Waiting) {
    const auto waited = std::chrono::steady_clock::now() - waitStarted_;
    snapshot.waitedMilliseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  }
  return snapshot;
}

void QazuPlugin::stopRun(const qazu::CleanupOutcome& outcome, const CompletionHandler& complete) {
  // Nothing is stored and nothing posted: the flag stays stored as it was
  // (set, once the version gate or a dead run's recovery stored it), and the
  // lock goes with this run, so the next run finishes the work at once.
  const std::string why = "stopped by " + vfhost::stopSignalName(vfhost::stopSignal());
  vfhost::syslogLine(qazu::kCleanupLogPriority, "Cache cleanup: %s; the next run finishes the work", why.c_str());
  enterPhase(VFFirstLoginRunPhase::Idle);
  recordRun(outcome, why);
  auto error = std::make_shared<VFError>();
  error->code = 2;
  error->description = "cache cleanup " + why + "; the next run finishes the work";
  complete(false, std::move(error));
}

void QazuPlugin::finishRun(const qazu::CleanupOutcome& outcome, const std::string& failure) {
  qazu::logOutcome(outcome, vfhost::homeFolder().value_or(std::string()), failure);
  recordRun(outcome, failure);
}

void QazuPlugin::recordRun(const qazu::CleanupOutcome& outcome, const std::string& failure) {
  std::lock_guard lock(outcomeMutex_);
  lastOutcome_ = outcome;
  lastFailure_ = failure;
}

qazu::CleanupOutcome QazuPlugin::lastOutcome() const {
  std::lock_guard lock(outcomeMutex_);
  return lastOutcome_;
}

std::string QazuPlugin::lastFailure() const {
  std::lock_guard lock(outcomeMutex_);
  return lastFailure_;
}

VFFirstLoginRunReport QazuPlugin::lastRunReport() const {
  VFFirstLoginRunReport report;
  try {
    const qazu::CleanupOutcome outcome = lastOutcome();
    const std::string failure = lastFailure();
    report.status = qazu::runStatus(outcome, !failure.empty());
    report.summary = qazu::outcomeSummary(outcome, vfhost::homeFolder().value_or(std::string()), failure);
    report.details = qazu::outcomeDetails(outcome, failure);
  } catch (...) {
    report.status = VFFirstLoginRunStatus::Failed;
  }
  return report;
}
