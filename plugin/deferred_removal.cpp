#include "plugin/deferred_removal.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/fs.h"
#include "host/places.h"
#include "host/remove_tree.h"
#include "host/syslog_line.h"
#include "plugin/cache_walk.h"
#include "plugin/qazu.h"

namespace qazu {

namespace {

void sleepWithUsleep(unsigned microseconds) { ::usleep(microseconds); }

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
  if (size == 0 || size > sizeof buffer) return vfhost::temporaryFolder();
  std::string answer(buffer, strnlen(buffer, sizeof buffer));
  if (answer.empty() || answer.front() != '/') return vfhost::temporaryFolder();
  // The startup folder lies in the per-user folder's parent; anyone who
  // could change that parent could turn the holding folder into a link
  // leading anywhere, so it has to be the user's own and private too.
  std::string parent = vfhost::deletingLastPathComponent(answer);
  if (!vfhost::isTrustedPrivateFolder(parent)) return vfhost::temporaryFolder();
  return vfhost::joinPath(parent, kStartupCleanupFolderName);
}

std::string holdingFolderPath() {
  std::string startup = cleanupAtStartupPath();
  if (startup.empty()) return {};
  return vfhost::joinPath(startup, kHoldingFolderName);
}

std::string prepareHoldingFolder() {
  std::string holding = holdingFolderPath();
  if (!holding.empty()) vfhost::createFolder(holding);
  return holding;
}

void setTarpitSleeper(TarpitSleeper sleeper) {
  tarpitSleeper.store(sleeper ? sleeper : &sleepWithUsleep);
}

std::int32_t tarpitCount() { return removalCounter.load(); }

void removeHeldItems(const std::string& holdingFolder, const std::vector<std::string>& leftovers) {
  vfhost::RemoveOptions options;
  options.callback = &tarpit;
  if (!holdingFolder.empty()) vfhost::removeTree(holdingFolder, options);
  for (const std::string& item : leftovers) vfhost::removeTree(item, options);
}

void startDeferredRemoval(std::string holdingFolder, std::vector<std::string> leftovers,
                          std::shared_ptr<vfhost::dispatch::Signal> done) {
  vfhost::dispatch::async(
      vfhost::dispatch::Priority::Background,
      [holdingFolder = std::move(holdingFolder), leftovers = std::move(leftovers),
       done = std::move(done)] {
        removeHeldItems(holdingFolder, leftovers);
        if (done) done->signal();
        // After the signal: this line may follow lines the run writes later.
        vfhost::syslogLine(kCleanupLogPriority, "Deferred cache cleanup complete: %s",
                           holdingFolder.c_str());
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
