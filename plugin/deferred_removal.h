// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/bus/dispatch.h"
#include "host/system/fixed_paths.h"
#include "host/files/remove_tree.h"
#include "host/base/unique_fd.h"
#include "plugin/cleanup_outcome.h"

// Where the deferred mode parks the listed items, how they are removed, and
// what that removal freed. Failure rule: nothing fails the run; a holding
// folder that cannot be had or trusted comes back unusable with the reason,
// and what a removal could not remove is counted for the outcome, never
// stops the pass. Callable from any thread.
namespace qazu {

inline constexpr std::string_view kStartupCleanupFolderName = vfhost::kStartupCleanupFolderName;
inline constexpr std::string_view kHoldingFolderName = vfhost::kHoldingFolderName;

// The startup cleanup folder: "Cleanup At Startup" beside the per-user
// private folder. Without a usable answer for that folder (none, one longer
// than the buffer, or a folder whose parent is not the user's own and
// private, with a trusted path from "/" down) it is the user's temporary
// folder itself; empty when there is no such folder either.
std::string cleanupAtStartupPath();

// The startup cleanup folder joined with "Caches"; empty when the former is.
std::string holdingFolderPath();

// The holding folder as the walk and the background removal use it: open
// descriptors of the folder and of its parent, both passed through the
// trusted-path check (vfhost::openTrustedFolder), so that what is moved in
// and what is removed later are reached through the descriptors that were
// checked, never by the path again.
struct HoldingFolder {
  std::string path;                                // empty when there is none
  std::shared_ptr<const vfhost::UniqueFd> parent;  // the startup cleanup folder
  std::shared_ptr<const vfhost::UniqueFd> folder;  // the holding folder itself
  std::string why;                                 // when unusable: why, for the log
  [[nodiscard]] bool usable() const { return folder && folder->valid() && parent && parent->valid(); }
};

// Opens the holding folder at path through the trusted-path check, making
// it and any missing parents (mode 0700) when create is set. On failure the
// result is unusable and says why; nothing is made outside a trusted path.
[[nodiscard]] HoldingFolder openHoldingFolder(const std::string& path, bool create);

// The holding folder at holdingFolderPath(), made with any missing parents:
// unusable (with why) when there is no startup folder or the check fails.
[[nodiscard]] HoldingFolder prepareHoldingFolder();

// An entry that the walk moved into the holding folder: its name there, and
// the index of the listed location it came from (its row in
// WalkResult::locations), so that what the background pass frees of it is
// counted where it was listed.
struct HeldItem {
  std::string name;
  std::size_t location = 0;
};

// An entry that the background removal removes where it lies: its folder
// stays open until then, so the entry is never reached by its path again.
struct InPlaceItem {
  std::shared_ptr<const vfhost::UniqueFd> folder;
  std::string name;
  std::string displayPath;
  std::size_t location = 0;  // as in HeldItem
};

// What the background pass removed, one result per listed location (by its
// index; locations it held nothing of count zero).
using HeldRemoval = std::vector<vfhost::RemoveResult>;

// Adds what the background pass removed to the rows of the locations the
// items came from: items, failures (the first failure stays the first) and
// space. A result without a row is dropped. Any thread.
void countHeldRemoval(std::vector<LocationOutcome>& locations, const HeldRemoval& removal);

// The pause that tarpit makes after every hundredth removed item, in
// microseconds; the default sleeper is usleep. Tests set their own.
inline constexpr unsigned kTarpitPauseMicroseconds = 200'000;
using TarpitSleeper = void (*)(unsigned microseconds);
void setTarpitSleeperForTesting(TarpitSleeper sleeper);
// The process-wide removal counter (never reset).
std::int32_t tarpitCount();

// How fast a removal of held items goes: Paced through tarpit (the
// deferred mode), or Unpaced (the normal mode, no pause). Either ends at
// the next item once the process is asked to stop (vfhost::stopSignal), and
// the pause is cut short then.
enum class RemovalPace { Paced, Unpaced };

// Removes the holding folder with everything in it through its checked
// parent descriptor, at that pace; an unusable holding folder is left
// alone. What a dead run left there goes this way before the next run
// walks. Closed folders of the user's own are opened up. The result is
// ignored. Any thread.
void removeHoldingFolder(const HoldingFolder& holding, RemovalPace pace);

// The background removal's work, on the caller's thread, with tarpit as the
// status callback: removes each held item inside the holding folder's
// descriptor, then the holding folder with whatever else is in it (through
// its checked parent descriptor; an unusable holding folder is left alone),
// then each in-place item inside its open folder. No removal enters another
// mount; a file with several names among the items frees its space at the
// last. Returns what went of each location's held and in-place items; what
// the holding folder held besides them (an earlier run's) goes uncounted.
[[nodiscard]] HeldRemoval removeHeldItems(const HoldingFolder& holding, const std::vector<HeldItem>& held,
                                          const std::vector<InPlaceItem>& inPlace);

// Queues the background removal on the lowest-priority queue: removeHeldItems
// into *removal (when given; memory that runs out there is a failure of a
// location, never a run left waiting), then raises the signal, then logs
// "Deferred cache cleanup complete: %s" with the holding folder path
// whenever there is one, also when it was refused (no line without a path:
// the walk logged then why the items were removed in place). *removal is
// the pass's alone until the signal.
void startDeferredRemoval(HoldingFolder holding, std::vector<HeldItem> held,
                          std::vector<InPlaceItem> inPlace,
                          std::shared_ptr<vfhost::dispatch::Signal> done,
                          std::shared_ptr<HeldRemoval> removal = nullptr);

}  // namespace qazu
