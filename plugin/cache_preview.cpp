// SPDX-License-Identifier: MIT
#include "plugin/cache_preview.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "host/files/folder_listing.h"
#include "host/files/folder_walk.h"
#include "host/files/fs.h"
#include "host/base/path.h"
#include "host/files/remove_tree.h"
#include "host/base/unique_fd.h"
#include "plugin/cache_list.h"

namespace qazu {
namespace {

using vfhost::UniqueFd;

using SharedFd = std::shared_ptr<const UniqueFd>;

struct Candidate {
  bool inHome;           // the line starts from the home folder
  std::string relative;  // below its start, as the line gives it
  std::string path;      // the start's path joined with it: the walk's display path
  // The folder it is in, opened once for every line that names it, and its
  // name there; null when the way to that folder was refused or is not there.
  SharedFd folder;
  std::string name;
};

// Entry names of the open folder, in the order the walk takes them.
std::vector<std::string> entriesOf(int folder) {
  std::vector<std::string> names;
  vfhost::FolderListing listing(folder);
  vfhost::ListedEntry entry;
  while (listing.next(entry)) names.emplace_back(entry.name);
  return names;
}

// True when a folder above path is among the rows: lines that overlap
// would count it twice, and the walk frees it once.
bool insideAnother(const std::set<std::string, std::less<>>& rows, std::string_view path) {
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (rows.contains(path.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

Preview previewCacheLocations(const std::vector<std::string>& lines, const std::string& home,
                              const SelectionRules& given) {
  Preview preview;
  const SelectionRules rules = given.prepared();
  const std::optional<std::int64_t> keepSince = rules.keepTouchedSinceNs();
  if (home.empty() || home.front() != '/') return preview;
  // The home folder itself may be a link.
  const UniqueFd homeFd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!homeFd) return preview;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  LocationStarts starts(homeFd.get(), home, xdg ? std::optional<std::string>(xdg) : std::nullopt);

  // Each folder that lines name, opened once. The way follows a link only
  // as the walk does: when the link and what it reaches are the user's.
  // What is listed, checked and measured in a folder is reached through its
  // one descriptor; a folder that cannot be had is null.
  std::map<std::pair<int, std::string>, SharedFd> folders;
  const auto folderOf = [&folders](const LocationStart& start, const std::string& relative) -> SharedFd {
    auto [at, added] = folders.try_emplace({start.fd, relative});
    if (added) {
      vfhost::FolderOpen opened = vfhost::openFolderBeneath(start.fd, relative, start.path);
      if (opened.fd) at->second = std::make_shared<const UniqueFd>(std::move(opened.fd));
    }
    return at->second;
  };

  std::vector<Candidate> candidates;
  for (const std::string& line : lines) {
    const CacheLocation location = parseCacheLocationLine(line);
    if (location.kind == LineKind::PassedOver) continue;
    const LocationStart start = starts.of(location);
    const std::string relative = normalizedRelative(start.relative);
    if (relative.empty()) continue;
    const bool item = location.kind == LineKind::Item;
    SharedFd folder =
        folderOf(start, item ? vfhost::deletingLastPathComponent(relative) : relative);
    if (item) {
      std::string name = vfhost::lastPathComponent(relative);
      if (folder && rules.ofItem(folder->get(), name) != EntryVerdict::Selected) continue;
      // Kept when its folder is not there: it still covers what lies below it.
      candidates.push_back({start.inHome, relative, vfhost::joinPath(start.path, relative), std::move(folder),
                            std::move(name)});
      continue;
    }
    if (!folder) continue;
    for (std::string& name : entriesOf(folder->get())) {
      if (rules.ofFolderEntry(folder->get(), name) != EntryVerdict::Selected) continue;
      std::string entry = relative + "/" + name;
      candidates.push_back({start.inHome, entry, vfhost::joinPath(start.path, entry), folder, std::move(name)});
    }
  }

  std::set<std::string, std::less<>> all;
  for (const Candidate& candidate : candidates) all.insert(candidate.path);
  std::set<std::string, std::less<>> seen;
  vfhost::LinkLedger links;
  for (Candidate& candidate : candidates) {
    if (insideAnother(all, candidate.path) || !seen.insert(candidate.path).second) continue;
    if (!candidate.folder) continue;
    const int folder = candidate.folder->get();
    struct stat st {};
    if (::fstatat(folder, candidate.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const vfhost::MeasureResult measured = vfhost::measureTreeAt(folder, candidate.name, &links, keepSince);
    if (measured.items == 0) continue;  // a mount point itself stays, as does an entry the age rule keeps whole
    PreviewEntry entry;
    entry.relative = candidate.inHome ? candidate.relative : candidate.path;
    entry.path = std::move(candidate.path);
    entry.folder = S_ISDIR(st.st_mode);
    entry.items = measured.items;
    entry.bytes = measured.bytes;
    preview.items += entry.items;
    preview.bytes += entry.bytes;
    preview.entries.push_back(std::move(entry));
  }
  return preview;
}

}  // namespace qazu
