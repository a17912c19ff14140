// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/unique_fd.h"
#include "plugin/cleanup_outcome.h"
#include "plugin/deferred_removal.h"
#include "support/bundle_paths.h"

// The cache location list and its walk. Failure rule: nothing throws and
// no failure stops the walk; a failure leaves the item where it was and is
// counted in its line's row. A stop requested of the process
// (vfhost::stopSignal) ends the walk at its next item, leaving the rest.
namespace qazu {

// The installed bundle, found by its fixed path under the system root, never
// from the running module, so that a copy loaded from elsewhere still reads
// the installed list.
inline constexpr std::string_view kBundlePath = kQazuBundlePath;

// The priority of every line the cleanup writes: facility 14, level 6.
inline constexpr int kCleanupLogPriority = 118;

// "<root>/System/.../Qazu.zinnet/Resources/userCacheLocations.txt".
std::string cacheLocationListPath();

// The text split at every "\n", nothing trimmed. An empty text is one empty
// line; a final "\n" gives an empty last line.
std::vector<std::string> splitLines(std::string_view text);

// The installed list's lines; none when it is missing, unreadable or not
// valid UTF-8.
std::vector<std::string> readCacheLocationList();

enum class LineKind {
  PassedOver,  // names the home folder itself or reaches outside it
  Item,        // one file, folder or link
  Folder,      // every entry of a folder
};

// What a line's path is relative to: the home folder, or (a line beginning
// with "%C/") the user's cache folder.
enum class LocationBase {
  Home,
  CacheFolder,
};

inline constexpr std::string_view kCacheFolderPrefix = "%C/";

struct CacheLocation {
  LineKind kind = LineKind::PassedOver;
  std::string relative;  // the part joined to the base folder
  LocationBase base = LocationBase::Home;
};

// One line after the grammar. First of all, a line holding a control
// character (NUL, any other C0 character but the tab, DEL, or a C1 character
// in its UTF-8 form) is passed over: the file calls would stop at a NUL or
// see another name than the checks. Then a line beginning with "%C/" is
// relative to the user's cache folder and loses "%C"; otherwise a leading
// "~" is dropped (one only). A line then ending in "*" loses its last two
// characters and names a folder whose entries are processed; anything else
// names one item.
//
// Passed over: a line whose path, read component by component with empty
// and "." components dropped, is empty (it names the base folder itself:
// "", "~", "~/", "~/*", "./", "~/./*", "%C/", "%C/*") or holds a ".."
// component (it may reach outside it), an item line whose last component
// is "." ("~/a/.", "~/a/./": its folder, not an item in it), and a folder
// line shorter than two characters ("*", "~*"). Passed-over lines touch
// nothing, log nothing and have no row in the outcome.
CacheLocation parseCacheLocationLine(std::string_view line);

// The user's cache folder for "%C/" lines: $XDG_CACHE_HOME (xdgCacheHome)
// when it is an absolute path of a folder that the user owns, reached by
// the walk's rules (links on the way only when they and the folders they
// reach are the user's; the folder itself not a link; no ".."), it is
// neither the home folder nor a parent of it, and it neither is, lies in
// nor holds a folder where settings or data live
// (vfhost::userDataFolderClash), all compared by identity, not by text;
// otherwise "~/.cache". homeFd is the open home folder. The walk and the
// dry run both take the folder from here. Any thread.
struct CacheFolder {
  bool fromEnvironment = false;  // false: the lines mean "~/.cache/..."
  std::string path;              // $XDG_CACHE_HOME as set, when used
  vfhost::UniqueFd fd;           // the folder, when used
  std::string why;               // a value that was set but not used: why
};
[[nodiscard]] CacheFolder openUserCacheFolder(int homeFd, const std::optional<std::string>& xdgCacheHome);

// Names exempt among a folder line's entries, when they are folders.
inline constexpr std::string_view kExemptNames[] = {"Nimbrel", "Carten", "Ludora"};

// True when the folder line's entry name at path is an exempt name and a
// folder there, or a link to one: the existence check follows links.
bool isExemptFolder(const std::string& name, const std::string& path);

// The pool of threads that removes a folder line's entries in the normal
// mode: vfhost::removalThreads(), the processors this process may use up to
// a cap; at least 1. The pool grows past it while its threads wait on the
// device.
unsigned defaultRemovalThreads();

// What a walk has removed so far, for a progress view: each removed file,
// link or folder as it goes, and the space of each removal as it ends (an
// item line's item, a folder line's entries). Only what is removed counts:
// a move into the holding folder does not. Written from the walk's threads,
// read from any.
struct WalkCounters {
  std::atomic<std::uint64_t> items{0};
  std::atomic<std::uint64_t> bytes{0};
};

struct WalkSettings {
  std::string home;           // absolute; an empty or relative home walks nothing
  bool deferred = false;      // move into the holding folder instead of removing
  // Deferred mode: the holding folder as openHoldingFolder or
  // prepareHoldingFolder gives it, checked and open; when it is not usable
  // the items are removed in place, and its why (or, for an empty one, the
  // lack of a private folder) is logged.
  HoldingFolder holding = {};
  unsigned removalThreads = defaultRemovalThreads();
  // $XDG_CACHE_HOME for "%C/" lines; nullopt: unset.
  std::optional<std::string> xdgCacheHome = std::nullopt;
  // Kept up to date when set; must outlive the walk.
  WalkCounters* counters = nullptr;
};

struct WalkResult {
  // Deferred mode: the entries that the background removal removes where
  // they lie: those whose move crossed file systems (EXDEV), mount points
  // and entries holding one, entries whose name stayed taken in the holding
  // folder, closed folders of the user's that were opened up for the move
  // (u+w) and still could not move, and every entry when no trusted holding
  // folder could be had.
  std::vector<InPlaceItem> inPlace;
  // Deferred mode: the entries moved into the holding folder, under their
  // names there, each with its location's row.
  std::vector<HeldItem> held;
  // One row per line that named something, in the list's order; in the
  // deferred mode movedAside counts what was moved or left in place, and
  // the background pass (countHeldRemoval) fills in what it removed.
  std::vector<LocationOutcome> locations;
};

// Walks the lines in order, on descriptors: the home folder is opened once
// (it may be a link), each listed location is opened one component at a
// time from it (vfhost::openFolderBeneath: a link on the way is followed
// only when it and the folder it reaches are the user's, else the location
// is passed over with the line "Cache cleanup: passing over %s: %s"), and
// every entry is removed or moved relative to its open folder, so that a
// folder swapped on the way after it was opened changes nothing.
//
// Normal mode: an item line's item is removed without a log line; each
// entry of a folder line is logged "Cache cleanup: %s" when it exists and
// then removed, by a small pool of threads, while the log lines keep the
// listing's order; the walk returns when every removal is done. Deferred
// mode: an item line is logged "Deferred item: %s" and moved to the holding
// folder under its last component; a folder line's entries are moved there
// under their names, without a log line; a name taken there already gets a
// unique one; a folder of the user's closed to its owner's writing, which
// cannot change its "..", is given u+w first; what cannot or must not be
// moved (see WalkResult::inPlace) is left for removal in place. Without a trusted holding folder, one line
// "Deferred cache cleanup: no trusted holding folder (%s); the items are
// removed in place" says why. In both modes an exempt-named folder among the
// entries is logged "Cache cleanup: skipping %s" and left. Every failure is
// counted in the line's row and the walk goes on. Any thread; one walk per
// settings at a time.
WalkResult walkCacheLocations(const std::vector<std::string>& lines, const WalkSettings& settings);

// A line passed over for a control character is logged "Cache cleanup:
// passing over list line %zu: it holds a control character" (1-based).
//
// A "%C/" line whose cache folder comes from a $XDG_CACHE_HOME that fails
// the rule logs, once per walk, "Cache cleanup: XDG_CACHE_HOME %s is not
// used (%s); using %s" and means "~/.cache/..." instead.
//
// As above, in the current user's home folder, with $XDG_CACHE_HOME as set.
WalkResult walkCacheLocations(const std::vector<std::string>& lines, bool deferred,
                              const HoldingFolder& holding, WalkCounters* counters = nullptr);

}  // namespace qazu
