#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the walk would remove, measured without removing anything.
namespace qazu {

struct PreviewEntry {
  std::string path;          // what the walk would remove, as it would name it
  std::uint64_t items = 0;   // files, links and folders in it, itself included
  std::uint64_t bytes = 0;   // space it alone frees (see previewCacheLocations)
};

struct Preview {
  std::vector<PreviewEntry> entries;  // in the walk's order
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;  // space the whole removal frees
};

// The items a normal-mode walk of the lines would remove from the home
// folder: each existing item of an item line, and each entry of a folder
// line that is not an exempt folder. Sizes are allocated space, never
// following a link nor entering another mount, as the removal does; a mount
// point and the folders that hold it stay and count nothing. A file
// with several names frees its space only when every name goes: it counts
// towards the total when all its names are among the entries, and towards
// no single entry.
Preview previewCacheLocations(const std::vector<std::string>& lines, const std::string& home);

}  // namespace qazu
