// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/cache_list.h"
#include "plugin/cleanup_log.h"
#include "plugin/cleanup_outcome.h"
#include "plugin/deferred_removal.h"

// The walk of the cache location list (what a line selects is
// plugin/cache_list.h's). Failure rule: nothing throws and
// no failure stops the walk; a failure leaves the item where it was and is
// counted in its line's row. A stop requested of the process
// (vfhost::stopSignal) ends the walk at its next item, leaving the rest.
namespace qazu {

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
  // What each listed entry is asked before it goes.
  SelectionRules rules = {};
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
// As above, in the current user's home folder, with $XDG_CACHE_HOME as set,
// under the given rules.
WalkResult walkCacheLocations(const std::vector<std::string>& lines, bool deferred,
                              const HoldingFolder& holding, WalkCounters* counters = nullptr,
                              const SelectionRules& rules = {});

}  // namespace qazu
