// SPDX-License-Identifier: MIT
#pragma once

// The disk-space plug-in's principal class: the first-login protocol's
// answers, the cleanup run behind it, and the outcome report beside it.
// Failure rule: no exception leaves an operation of the class; a run calls
// its completion exactly once (unless memory runs out while it reports a
// failure), with success unless the run itself threw or was stopped by a
// signal, and tells what went wrong through its outcome.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/system/run_lock.h"
#include "plugin/cache_walk.h"
#include "plugin/cleanup_outcome.h"
#include "plugin/run_request.h"
#include "support/first_login.h"

class VFPerUserState;

inline constexpr const char* kQazuIdentifier = "com.ostrel.zinnet.Qazu";
inline constexpr const char* kCacheCleanupCompleteNotification =
    "com.ostrel.zinnet.qazu.cachecleanupcomplete";
// The run lock's file, beside the user's preferences (vfhost::RunLock).
inline constexpr const char* kCleanupRunLockName = "com.ostrel.zinnet.Qazu.lock";

// What a plug-in object works with, given when it is made.
struct QazuPluginSettings {
  // Gives the record that a run reads and stores: called once as each run
  // starts, so that the shared record is loaded no sooner than a run needs
  // it. Empty, or a null answer: that run fails.
  std::function<std::shared_ptr<VFPerUserState>()> stateRecord;
  // How long a run that finds another one under way waits for its end.
  std::chrono::nanoseconds waitTimeout = std::chrono::seconds(60);
  // The period of the progress reports while the caches are removed; each
  // adds it to elapsedTime().
  std::chrono::nanoseconds progressPeriod = std::chrono::seconds(1);
  // Told, on the run's thread, at the end of a low-disk run that freed
  // something, with the bytes freed (the desktop notification). Empty:
  // nobody is told. What it throws is dropped.
  std::function<void(std::uint64_t bytesFreed)> announceFreed;

  // The process's shared record (VFPerUserState::currentPerUserState) and
  // the waits above: what the module and the commands give every plug-in
  // object they make. Any thread.
  [[nodiscard]] static QazuPluginSettings shared();
};

// The disk-space plug-in: removes the listed per-user caches once per
// operating-system version.
class QazuPlugin : public VFFirstLoginConfiguration,
                   public VFFirstLoginOutcome,
                   public VFFirstLoginProgress,
                   public std::enable_shared_from_this<QazuPlugin> {
 public:
  // Keeps the settings for every run of the object. Any thread.
  explicit QazuPlugin(QazuPluginSettings settings);

  std::string pluginIdentifier() const override;
  std::string pluginDisplayName() const override;
  double estimatedCompletionTime() const override;
  double maximumTimeToLive() const override;
  bool isDiskIOBound() const override;
  void completeSetupWithHandler(CompletionHandler handler, ProgressHandler progress) override;

  // One run as request asks: its removal mode (Deferred: moved aside, then
  // removed in the paced background pass), its gate (OncePerOsVersion: the
  // version gate may end it; None: it goes, and the recorded version stays
  // as it is; Hourly: as None, but the hourly rule of plugin/low_disk.h may
  // end it, and a run that did its work keeps its end and the space it left
  // for the next) and its trigger (LowDisk: the keep rules of the record's
  // low-disk settings, the space available before and after in the
  // outcome, and settings.announceFreed when it freed something). Holds the calling thread (any thread) until
  // the completion has been called. The object must be held by a
  // shared_ptr.
  // Holds the run lock (kCleanupRunLockName) for the whole run: a run that
  // finds it held by another waits for that run's end as the running flag's
  // wait does (the settings' waitTimeout at most), and when the wait ends
  // (a post, the time-out) while the other still holds the lock, it stores
  // nothing and leaves the record's flag as it was. One that finds the
  // running flag set but the lock free knows that the run that set it died,
  // and does its work: first what it left in the holding folder, in either
  // mode, then the list.
  // A stop requested of the process (vfhost::stopSignal, by SIGTERM, SIGINT
  // or SIGHUP) ends the walk, the background removal and a wait within a
  // fraction of a second; the run then logs "Cache cleanup: stopped by
  // SIG...; the next run finishes the work", stores and posts nothing (the
  // running flag stays stored set, so the next run finishes the work), and
  // completes with success false (error code 2).
  void run(const qazu::RunRequest& request, CompletionHandler handler, ProgressHandler progress);

  // True: this version was cleaned for the user already. False: go on; the
  // current version is then recorded and the record stored (whether that
  // store worked shows in the run's outcome).
  bool _versionCheckSaysDoNothing(const std::shared_ptr<VFPerUserState>& state);

  // The last completed run: its outcome and, when the run itself failed
  // (it threw), why. Any thread.
  qazu::CleanupOutcome lastOutcome() const;
  std::string lastFailure() const;
  VFFirstLoginRunReport lastRunReport() const override;

  // Progress: Waiting while another run holds the lock; with totals wanted,
  // Measuring (the dry run's walk of the list) once the version gate let
  // the run go on; Walking, with every removed item counted as it goes and
  // the space of each removal as it ends; in the deferred mode, Background
  // while the background pass removes (its items counted as it goes, its
  // space not); Done once the run did its work; Idle when it did none or
  // threw. A run in the deferred mode removes nothing while it walks. Any
  // thread; neither throws.
  void setProgressTotalsWanted(bool wanted) noexcept override;
  VFFirstLoginRunProgress runProgress() const noexcept override;

  // Seconds of progress reports in the last run that removed caches.
  double elapsedTime() const { return _elapsedTime.load(); }

 private:
  // The run itself, step by step below; may throw, which the public
  // operation turns into a failed completion.
  void runCleanup(const qazu::RunRequest& request, const CompletionHandler& complete,
                  const ProgressHandler& progress);

  // How the run starts, once the lock and the record were asked.
  enum class Admission {
    Fresh,             // the gate let it go
    FinishingDeadRun,  // a run that died left its work: this run does it
    Skipped,           // the gate, or another run under way, said do nothing (outcome says why)
    Stopped,           // the process was asked to stop while it waited
  };
  // Zeroes the progress view for a new run.
  void resetProgress();
  // The run lock, held when it could be had; a lock that cannot be had at
  // all is logged and the running flag is the only guard.
  vfhost::RunLock takeRunLock();
  // Waits for another run under way, finishes a dead one's work, or asks
  // the gate; sets the running flag and stores the record as each way
  // requires.
  Admission admit(const qazu::RunRequest& request, vfhost::RunLock& lock, const std::shared_ptr<VFPerUserState>& state,
                  qazu::CleanupOutcome& outcome, const ProgressHandler& progress);
  // The wait for the run that holds the lock or set the flag: nullopt when
  // it died (its work is this run's), else how this run ends.
  std::optional<Admission> waitForOther(vfhost::RunLock& lock, VFPerUserState& state,
                                        qazu::CleanupOutcome& outcome);
  // Takes over a dead run: logs it, stores the flag set (and, under the
  // version gate, the running version).
  void finishDeadRun(const qazu::RunRequest& request, VFPerUserState& state, qazu::CleanupOutcome& outcome);
  // The request's gate: false when it ends the run (outcome says why).
  bool passGate(const qazu::RunRequest& request, const std::shared_ptr<VFPerUserState>& state, qazu::CleanupOutcome& outcome,
                const ProgressHandler& progress);
  // The progress timer's tick: elapsedTime() grows by the period, and the
  // fraction of the estimate is reported.
  std::function<void()> progressTick(const ProgressHandler& progress);
  // With totals wanted: the dry run's walk of the lines under the rules,
  // for the progress view.
  void measureTotals(const std::vector<std::string>& lines, const qazu::SelectionRules& rules);
  // The walk in the request's mode under the rules (a dead run's holding
  // folder first), then, deferred, the background pass; the rows go into
  // outcome.
  void removeListed(const qazu::RunRequest& request, const std::vector<std::string>& lines,
                    const qazu::SelectionRules& rules, bool finishingDeadRun, qazu::CleanupOutcome& outcome);
  // The deferred mode's background pass over what the walk moved or left,
  // waited for; what it removed is added to outcome's rows.
  void removeInBackground(const qazu::HoldingFolder& holding, qazu::WalkResult& walked,
                          qazu::CleanupOutcome& outcome);
  // Logs the outcome entry and keeps the outcome for lastOutcome().
  void finishRun(const qazu::CleanupOutcome& outcome, const std::string& failure);
  void enterPhase(VFFirstLoginRunPhase phase);
  void recordRun(const qazu::CleanupOutcome& outcome, const std::string& failure);
  // Ends a run that the process was asked to stop (vfhost::stopSignal): one
  // log line, no store and no post, a completion with success false.
  void stopRun(const qazu::CleanupOutcome& outcome, const CompletionHandler& complete);

  const QazuPluginSettings settings_;
  std::atomic<double> _elapsedTime{0.0};
  std::atomic<bool> gateStored_{true};  // the version gate's last store worked
  mutable std::mutex outcomeMutex_;
  qazu::CleanupOutcome lastOutcome_;
  std::string lastFailure_;

  // The progress view's counters. The phase, the totals, the wait's start
  // and the background pass's base change under progressMutex_, so that a
  // snapshot sees them together; the walk's counters only grow.
  std::atomic<bool> totalsWanted_{false};
  mutable std::mutex progressMutex_;
  VFFirstLoginRunPhase phase_ = VFFirstLoginRunPhase::Idle;
  std::uint64_t itemsTotal_ = 0, bytesTotal_ = 0;
  bool totalsKnown_ = false;
  std::chrono::steady_clock::time_point waitStarted_{};
  std::uint32_t backgroundBase_ = 0;  // the removal counter when the background pass began
  qazu::WalkCounters counters_;
};
