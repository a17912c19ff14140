// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/dispatch.h"
#include "host/unique_fd.h"

// Where the deferred mode parks the listed items, and how they are removed.
// Failure rule: nothing is reported to the run; a holding folder that cannot
// be had or trusted comes back unusable with the reason, and every removal's
// result is ignored. Callable from any thread.
namespace qazu {

inline constexpr std::string_view kStartupCleanupFolderName = "Cleanup At Startup";
inline constexpr std::string_view kHoldingFolderName = "Caches";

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

// An entry that the background removal removes where it lies: its folder
// stays open until then, so the entry is never reached by its path again.
struct InPlaceItem {
  std::shared_ptr<const vfhost::UniqueFd> folder;
  std::string name;
  std::string displayPath;
};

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

// The background removal's work, on the caller's thread: removes the holding
// folder with everything in it (through its checked parent descriptor; an
// unusable holding folder is left alone), then each in-place item inside its
// open folder, with tarpit as the status callback. No removal enters another
// mount. Results are ignored.
void removeHeldItems(const HoldingFolder& holding, const std::vector<InPlaceItem>& inPlace);

// Queues the background removal on the lowest-priority queue: removeHeldItems,
// then raises the signal, then logs "Deferred cache cleanup complete: %s"
// with the holding folder path whenever there is one, also when it was
// refused (no line without a path: the walk logged then why the items were
// removed in place).
void startDeferredRemoval(HoldingFolder holding, std::vector<InPlaceItem> inPlace,
                          std::shared_ptr<vfhost::dispatch::Signal> done);

}  // namespace qazu
