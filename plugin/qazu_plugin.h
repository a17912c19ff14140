#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "support/first_login.h"

class VFPerUserState;

inline constexpr const char* kQazuIdentifier = "com.ostrel.zinnet.Qazu";
inline constexpr const char* kCacheCleanupCompleteNotification =
    "com.ostrel.zinnet.qazu.cachecleanupcomplete";

// The disk-space plug-in: removes the listed per-user caches once per
// operating-system version.
class QazuPlugin : public VFFirstLoginConfiguration,
                   public std::enable_shared_from_this<QazuPlugin> {
 public:
  std::string pluginIdentifier() const override;
  std::string pluginDisplayName() const override;
  double estimatedCompletionTime() const override;
  double maximumTimeToLive() const override;
  bool isDiskIOBound() const override;
  void completeSetupWithHandler(CompletionHandler handler, ProgressHandler progress) override;

  // lowPriority on: the deferred mode. Holds the calling thread until the
  // completion has been called. The object must be held by a shared_ptr.
  void runCacheCleanupLowPriority(bool lowPriority, CompletionHandler handler,
                                  ProgressHandler progress);

  // True: this version was cleaned for the user already. False: go on; the
  // current version is then recorded and the record stored.
  bool _versionCheckSaysDoNothing(const std::shared_ptr<VFPerUserState>& state);

  double elapsedTime() const { return _elapsedTime.load(); }

  // How long a run that finds another one under way waits for its end.
  static void setWaitTimeout(std::chrono::nanoseconds timeout);

 private:
  std::atomic<double> _elapsedTime{0.0};
};
