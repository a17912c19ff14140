// SPDX-License-Identifier: MIT
#include "plugin/deferred_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "host/files/folder_walk.h"
#include "host/files/fs.h"
#include "host/system/places.h"
#include "host/files/remove_tree.h"
#include "host/bus/stop_signals.h"
#include "host/logging/syslog_line.h"
#include "plugin/cleanup_log.h"
#include "plugin/qazu.h"

namespace qazu {

namespace {

// A stop requested of the process cuts the pause short.
void sleepWithUsleep(unsigned microseconds) {
  (void)vfhost::sleepUnlessStopped(std::chrono::microseconds(microseconds));
}

// tarpit's pace, and the end of the removal once the process is asked to
// stop.
int pacedUntilStopped(void* state, const char* path, void* context) {
  (void)tarpit(state, path, context);
  return vfhost::stopRequestedCallback(state, path, context);
}

// Process-wide and never reset: a second removal goes on counting where the
// first stopped. Atomic, so that two removals at once only move the pauses.
std::atomic<std::int32_t> removalCounter{0};
std::atomic<TarpitSleeper> tarpitSleeper{&sleepWithUsleep};

constexpr std::size_t kConfstrBufferSize = 1024;

}  // namespace

std::string cleanupAtStartupPath() {
  char buffer[kConfstrBufferSize] = {};
  std::size_t size = vfhost::userConfstr(vfhost::kConfstrPerUserFolder, buffer, sizeof buffer);
  // An answer longer than the buffer was cut short and would name another
  // folder: treated as no answer.
  if (size == 0 || size > sizeof buffer) return vfhost::temporaryFolder().value_or(std::string());
  std::string answer(buffer, strnlen(buffer, sizeof buffer));
  if (answer.empty() || answer.front() != '/') return vfhost::temporaryFolder().value_or(std::string());
  // The startup folder lies in the per-user folder's parent; anyone who
  // could change that parent could turn the holding folder into a link
  // leading anywhere, so it has to be the user's own and private too.
  std::string parent = vfhost::deletingLastPathComponent(answer);
  if (!vfhost::isTrustedPrivateFolder(parent)) return vfhost::temporaryFolder().value_or(std::string());
  return vfhost::joinPath(parent, kStartupCleanupFolderName);
}

std::string holdingFolderPath() {
  std::string startup = cleanupAtStartupPath();
  if (startup.empty()) return {};
  return vfhost::joinPath(startup, kHoldingFolderName);
}

HoldingFolder openHoldingFolder(const std::string& path, bool create) {
  HoldingFolder holding;
  holding.path = path;
  if (path.empty() || path.front() != '/') {
    holding.why = "no private folder outside the home folder could be had";
    return holding;
  }
  std::string name = vfhost::lastPathComponent(path);
  vfhost::FolderOpen parent =
      vfhost::openTrustedFolder(vfhost::deletingLastPathComponent(path), false, create);
  vfhost::FolderOpen folder;
  if (parent.fd && name != "/" && name != "." && name != "..") {
    // The last step by hand, from the checked parent, so that the folder
    // and its parent are the ones that were checked.
    if (create && ::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      folder.error = errno;
    } else {
      folder = vfhost::openTrustedFolderAt(parent.fd.get(), name, path);
    }
  }
  const vfhost::FolderOpen& bad = parent.fd ? folder : parent;
  if (!bad.refused.empty()) {
    holding.why = bad.refused;
  } else if (!parent.fd || !folder.fd) {
    holding.why = path + ": " + std::strerror(bad.error ? bad.error : EINVAL);
  } else {
    holding.parent = std::make_shared<const vfhost::UniqueFd>(std::move(parent.fd));
    holding.folder = std::make_shared<const vfhost::UniqueFd>(std::move(folder.fd));
  }
  return holding;
}

HoldingFolder prepareHoldingFolder() {
  HoldingFolder holding = openHoldingFolder(holdingFolderPath(), true);
  if (holding.path.empty()) {
    // Name the usual cause: the shared folder of the per-user folders.
    vfhost::FolderOpen shared = vfhost::openTrustedFolder(vfhost::rootedPath(vfhost::kSharedTempFolder), false);
    if (!shared.refused.empty()) holding.why += ": " + shared.refused;
  }
  return holding;
}

void setTarpitSleeperForTesting(TarpitSleeper sleeper) {
  tarpitSleeper.store(sleeper ? sleeper : &sleepWithUsleep);
}

std::int32_t tarpitCount() { return removalCounter.load(); }

void removeHoldingFolder(const HoldingFolder& holding, RemovalPace pace) {
  if (!holding.usable()) return;
  vfhost::RemoveOptions options;
  options.callback = pace == RemovalPace::Paced ? &pacedUntilStopped : &vfhost::stopRequestedCallback;
  (void)vfhost::removeTreeAt(holding.parent->get(), vfhost::lastPathComponent(holding.path),
                             holding.path, options);
}

void countHeldRemoval(std::vector<LocationOutcome>& locations, const HeldRemoval& removal) {
  for (std::size_t i = 0; i < removal.size() && i < locations.size(); ++i) locations[i].add(removal[i]);
}

HeldRemoval removeHeldItems(const HoldingFolder& holding, const std::vector<HeldItem>& held,
                            const std::vector<InPlaceItem>& inPlace) {
  HeldRemoval removal;
  const auto tally = [&removal](std::size_t location) -> vfhost::RemoveResult& {
    if (location >= removal.size()) removal.resize(location + 1);
    return removal[location];
  };
  vfhost::LinkLedger links;  // names of one file may have come from several locations
  vfhost::RemoveOptions options;
  options.callback = &pacedUntilStopped;
  options.links = &links;
  // A stop ends each removal at its next item, and the loops here with it:
  // else every held file, a removal of its own, would still go, unpaced.
  if (holding.usable()) {
    for (const HeldItem& item : held) {
      if (vfhost::stopRequested()) return removal;
      tally(item.location) += vfhost::removeTreeAt(holding.folder->get(), item.name,
                                                   vfhost::joinPath(holding.path, item.name), options);
    }
  }
  if (vfhost::stopRequested()) return removal;
  removeHoldingFolder(holding, RemovalPace::Paced);
  for (const InPlaceItem& item : inPlace) {
    if (vfhost::stopRequested()) return removal;
    if (!item.folder) continue;
    tally(item.location) += vfhost::removeTreeAt(item.folder->get(), item.name, item.displayPath, options);
  }
  return removal;
}

void startDeferredRemoval(HoldingFolder holding, std::vector<HeldItem> held,
                          std::vector<InPlaceItem> inPlace,
                          std::shared_ptr<vfhost::dispatch::Signal> done,
                          std::shared_ptr<HeldRemoval> removal) {
  vfhost::dispatch::async(
      vfhost::dispatch::Priority::Background,
      [holding = std::move(holding), held = std::move(held), inPlace = std::move(inPlace),
       done = std::move(done), removal = std::move(removal)] {
        try {
          HeldRemoval went = removeHeldItems(holding, held, inPlace);
          if (removal) *removal = std::move(went);
        } catch (...) {
          // Out of memory: what stays is a failure of the first location
          // with items left, and the run must still be woken.
          if (removal) {
            try {
              const std::size_t location =
                  !held.empty() ? held.front().location : !inPlace.empty() ? inPlace.front().location : 0;
              if (removal->size() <= location) removal->resize(location + 1);
              vfhost::RemoveResult& row = (*removal)[location];
              ++row.failed;
              if (row.firstError == 0) row.firstError = ENOMEM;
            } catch (...) {
            }
          }
        }
        if (done) done->signal();
        // After the signal: this line may follow lines the run writes later.
        if (!holding.path.empty()) {
          vfhost::syslogLine(kCleanupLogPriority, "Deferred cache cleanup complete: %s",
                             holding.path.c_str());
        }
      });
}

}  // namespace qazu

extern "C" char* _cleanupAtStartupPath(void) {
  std::string path = qazu::cleanupAtStartupPath();
  char* text = static_cast<char*>(std::malloc(path.size() + 1));
  if (text) std::memcpy(text, path.c_str(), path.size() + 1);
  return text;
}

extern "C" int tarpit(void* state, const char* path, void* context) {
  // Unsigned arithmetic: the count wraps instead of overflowing.
  auto count = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(qazu::removalCounter.fetch_add(1)) + 1u);
  if (count % 100 == 0) qazu::tarpitSleeper.load()(qazu::kTarpitPauseMicroseconds);
  return 0;
}
