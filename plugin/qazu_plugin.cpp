#include "plugin/qazu_plugin.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "host/dispatch.h"
#include "host/notify.h"
#include "host/syslog_line.h"
#include "plugin/cache_walk.h"
#include "plugin/deferred_removal.h"
#include "state/per_user_state.h"

namespace {

constexpr std::chrono::seconds kDefaultWaitTimeout{60};
std::atomic<std::chrono::nanoseconds::rep> waitTimeoutNs{
    std::chrono::nanoseconds(kDefaultWaitTimeout).count()};

void complete(const CompletionHandler& handler) { handler(true, nullptr); }

}  // namespace

void QazuPlugin::setWaitTimeout(std::chrono::nanoseconds timeout) {
  waitTimeoutNs.store(timeout.count());
}

std::string QazuPlugin::pluginIdentifier() const { return kQazuIdentifier; }
double QazuPlugin::estimatedCompletionTime() const { return 0.5; }
double QazuPlugin::maximumTimeToLive() const { return 5; }
bool QazuPlugin::isDiskIOBound() const { return true; }

void QazuPlugin::completeSetupWithHandler(CompletionHandler handler, ProgressHandler progress) {
  runCacheCleanupLowPriority(false, std::move(handler), std::move(progress));
}

void QazuPlugin::runCacheCleanupLowPriority(bool lowPriority, CompletionHandler handler,
                                            ProgressHandler progress) {
  progress(0.0f, nullptr);
  std::shared_ptr<VFPerUserState> state = VFPerUserState::currentPerUserState();

  if (state->lastCacheCleanupStillRunning()) {
    vfhost::syslogLine(qazu::kCleanupLogPriority, "Cache cleanup: another instance already running");
    auto done = std::make_shared<vfhost::dispatch::Signal>();
    auto observation = vfhost::notify::observe(kCacheCleanupCompleteNotification, [done] {
      vfhost::syslogLine(qazu::kCleanupLogPriority, "%s", kCacheCleanupCompleteNotification);
      done->signal();
    });
    // A time-out is treated exactly like the notification: the other run may
    // have died with the flag set, and nobody would ever post.
    done->waitFor(std::chrono::nanoseconds(waitTimeoutNs.load()));
    observation.reset();
    state->setLastCacheCleanupStillRunning(false);
    state->writeToDefaults();
    complete(handler);
    return;
  }

  state->setLastCacheCleanupStillRunning(true);
  if (_versionCheckSaysDoNothing(state)) {
    progress(1.0f, nullptr);
    state->setLastCacheCleanupStillRunning(false);
    complete(handler);
    return;
  }

  _elapsedTime.store(0.0);
  std::shared_ptr<QazuPlugin> self = shared_from_this();
  vfhost::dispatch::RepeatingTimer timer(std::chrono::seconds(1), [self, progress] {
    double elapsed = self->_elapsedTime.load() + 1.0;
    self->_elapsedTime.store(elapsed);
    double fraction = std::min(1.0, elapsed / self->estimatedCompletionTime());
    progress(static_cast<float>(fraction), nullptr);
  });
  timer.start();

  std::vector<std::string> lines = qazu::readCacheLocationList();
  qazu::HoldingFolder holding = qazu::prepareHoldingFolder();
  qazu::WalkResult walked = qazu::walkCacheLocations(lines, lowPriority, holding);

  if (lowPriority) {
    auto removed = std::make_shared<vfhost::dispatch::Signal>();
    qazu::startDeferredRemoval(holding, std::move(walked.inPlace), removed);
    removed->wait();
  }

  vfhost::notify::post(kCacheCleanupCompleteNotification);
  state->setLastCacheCleanupStillRunning(false);
  state->writeToDefaults();
  timer.cancel();
  complete(handler);
}
