#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/dispatch.h"

// Where the deferred mode parks the listed items, and how they are removed.
namespace qazu {

inline constexpr std::string_view kStartupCleanupFolderName = "Cleanup At Startup";
inline constexpr std::string_view kHoldingFolderName = "Caches";

// The startup cleanup folder: "Cleanup At Startup" beside the per-user
// private folder. Without a usable answer for that folder (none, one longer
// than the buffer, or a folder whose parent is not the user's own and
// private) it is the user's temporary folder itself; empty when there is no
// such folder either.
std::string cleanupAtStartupPath();

// The startup cleanup folder joined with "Caches"; empty when the former is.
std::string holdingFolderPath();

// The holding folder, created with any missing parents (a failure is
// ignored); empty, and nothing created, when there is no startup folder.
std::string prepareHoldingFolder();

// The pause that tarpit makes after every hundredth removed item, in
// microseconds; the default sleeper is usleep. Tests set their own.
inline constexpr unsigned kTarpitPauseMicroseconds = 200'000;
using TarpitSleeper = void (*)(unsigned microseconds);
void setTarpitSleeper(TarpitSleeper sleeper);
// The process-wide removal counter (never reset).
std::int32_t tarpitCount();

// The background removal's work, on the caller's thread: removes the holding
// folder with everything in it, then each item whose move crossed file
// systems, with tarpit as the status callback. Results are ignored.
void removeHeldItems(const std::string& holdingFolder, const std::vector<std::string>& leftovers);

// Queues the background removal on the lowest-priority queue: removeHeldItems,
// then raises the signal, then logs "Deferred cache cleanup complete: %s"
// with the holding folder path.
void startDeferredRemoval(std::string holdingFolder, std::vector<std::string> leftovers,
                          std::shared_ptr<vfhost::dispatch::Signal> done);

}  // namespace qazu
