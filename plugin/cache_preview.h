// SPDX-License-Identifier: MIT
#pragma once

// The dry run: what a normal-mode walk of the list would remove from the
// home folder, measured by the removal's own descriptor walk without
// removing or changing anything. Failure rule: what cannot be opened or
// examined is left out (it would not be removed either); nothing throws.

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/cache_list.h"

namespace qazu {

// One top-level entry that the walk would remove: an item line's item or a
// folder line's entry.
struct PreviewEntry {
  std::string path;          // absolute, raw bytes, as the walk would name it
  std::string relative;      // the same below the home folder ("a/b", no "./"); the
                             // absolute path when it lies in a cache folder elsewhere
  bool folder = false;       // a real folder (not a link to one)
  std::uint64_t items = 0;   // files, links and folders in it, itself included
  std::uint64_t bytes = 0;   // allocated space that its removal frees
};

struct Preview {
  std::vector<PreviewEntry> entries;  // in the walk's order
  std::uint64_t items = 0;            // files, links and folders below every entry, the
                                      // entries included: what a real run counts as items
  std::uint64_t bytes = 0;            // space the whole removal frees, below every entry
};

// The entries of a normal-mode walk of the lines in the home folder: each
// existing item of an item line, and each entry of a folder line, that the
// rules select as they select for the walk (by default: no exempt folder);
// an entry inside another, or listed twice, is one row. The lines are read
// and started as the walk reads and starts them (qazu::LocationStarts:
// "%C/" lines in the user's cache folder), and the way to each folder they name is opened as the walk
// opens it (vfhost::openFolderBeneath: one component at a time, a link on
// the way only when it and what it reaches are the user's), each folder
// once however many lines name it. A folder line's entries are listed,
// checked and measured through that folder's one descriptor, an item line's
// item through its folder's: with vfhost::measureTreeAt, any depth, never
// following a link nor entering another mount (a mount point and the
// folders above it inside the entry count nothing, and an entry that is
// itself a mount point is no row). A file with several names frees its
// space only when every name goes: it counts once all of its names were met
// among the entries, in the row where the last was. Any thread.
Preview previewCacheLocations(const std::vector<std::string>& lines, const std::string& home,
                              const SelectionRules& rules = {});

}  // namespace qazu
