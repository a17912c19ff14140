#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugin/cleanup_outcome.h"
#include "support/bundle_paths.h"

// The cache location list and its walk.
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

struct CacheLocation {
  LineKind kind = LineKind::PassedOver;
  std::string relative;  // the part joined to the home folder
};

// One line after the grammar: a leading "~" is dropped (one only); a line
// then ending in "*" loses its last two characters and names a folder whose
// entries are processed; anything else names one item.
//
// Passed over: a line whose path, read component by component with empty
// and "." components dropped, is empty (it names the home folder: "", "~",
// "~/", "~/*", "./", "~/./*") or holds a ".." component (it may reach
// outside the home folder), and a folder line shorter than two characters
// ("*", "~*"). Passed-over lines touch nothing.
CacheLocation parseCacheLocationLine(std::string_view line);

// Names exempt among a folder line's entries, when they are folders.
inline constexpr std::string_view kExemptNames[] = {"Nimbrel", "Carten", "Ludora"};

// True when the folder line's entry name at path is an exempt name and a
// folder there, or a link to one: the existence check follows links.
bool isExemptFolder(const std::string& name, const std::string& path);

// The pool of threads that removes a folder line's entries in the normal
// mode: min(8, hardware threads), at least 1.
unsigned defaultRemovalThreads();

struct WalkSettings {
  std::string home;           // absolute; an empty or relative home walks nothing
  bool deferred = false;      // move into holdingFolder instead of removing
  std::string holdingFolder;  // deferred mode; empty: nothing is moved
  unsigned removalThreads = defaultRemovalThreads();
};

struct WalkResult {
  // Deferred mode: the listed items whose move failed because the holding
  // folder lies on another file system (EXDEV). The background removal
  // removes them in place.
  std::vector<std::string> crossDevice;
  // One row per line that named something, in the list's order.
  std::vector<LocationOutcome> locations;
};

// Walks the lines in order. Normal mode: an item line's item is removed
// without a log line; each entry of a folder line is logged "Cache cleanup:
// %s" when it exists and then removed, by a small pool of threads, while the
// log lines keep the listing's order; the walk returns when every removal is
// done. Deferred mode: an item line is logged "Deferred item: %s" and moved
// to the holding folder under its last component; a folder line's entries
// are moved there under their names, without a log line. In both modes an
// exempt-named folder among the entries is logged "Cache cleanup: skipping
// %s" and left. Every failure is ignored.
WalkResult walkCacheLocations(const std::vector<std::string>& lines, const WalkSettings& settings);

// As above, in the current user's home folder.
WalkResult walkCacheLocations(const std::vector<std::string>& lines, bool deferred,
                              const std::string& holdingFolder);

}  // namespace qazu
