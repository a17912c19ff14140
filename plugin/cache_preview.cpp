#include "plugin/cache_preview.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "host/fs.h"
#include "host/remove_tree.h"
#include "host/unique_fd.h"
#include "plugin/cache_walk.h"

namespace qazu {
namespace {

using vfhost::UniqueFd;

// The components of a relative path, without empty and "." ones ("..": the
// line parser has passed such lines over already).
std::vector<std::string> components(std::string_view relative) {
  std::vector<std::string> parts;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The folder below home reached by the first count parts, each opened
// without following a link; empty when one is missing or no folder.
UniqueFd openBeneath(int homeFd, const std::vector<std::string>& parts, std::size_t count) {
  UniqueFd current(::fcntl(homeFd, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count && current; ++i) {
    current.reset(::openat(current.get(), parts[i].c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

// Entry names of the open folder, without "." and "..".
std::vector<std::string> entriesOf(const UniqueFd& folder) {
  std::vector<std::string> names;
  UniqueFd listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return names;
  DIR* dir = ::fdopendir(listing.get());
  if (!dir) return names;
  (void)listing.release();  // the stream owns it now
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// True when a folder above relative is among the rows: lines that overlap
// would count it twice, and the walk frees it once.
bool insideAnother(const std::set<std::string, std::less<>>& rows, std::string_view relative) {
  for (std::size_t slash = relative.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = relative.rfind('/', slash - 1)) {
    if (rows.contains(relative.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

Preview previewCacheLocations(const std::vector<std::string>& lines, const std::string& home) {
  Preview preview;
  if (home.empty() || home.front() != '/') return preview;
  // The home folder itself may be a link.
  const UniqueFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!homeFd) return preview;

  std::vector<std::vector<std::string>> candidates;
  for (const std::string& line : lines) {
    const CacheLocation location = parseCacheLocationLine(line);
    if (location.kind == LineKind::PassedOver) continue;
    std::vector<std::string> parts = components(location.relative);
    if (parts.empty()) continue;
    if (location.kind == LineKind::Item) {
      candidates.push_back(std::move(parts));
      continue;
    }
    const UniqueFd folder = openBeneath(homeFd.get(), parts, parts.size());
    if (!folder) continue;
    const std::string folderPath = vfhost::joinPath(home, joined(parts, parts.size()));
    for (std::string& name : entriesOf(folder)) {
      if (isExemptFolder(name, vfhost::joinPath(folderPath, name))) continue;
      std::vector<std::string> entry = parts;
      entry.push_back(std::move(name));
      candidates.push_back(std::move(entry));
    }
  }

  std::set<std::string, std::less<>> all;
  for (const auto& parts : candidates) all.insert(joined(parts, parts.size()));
  std::set<std::string, std::less<>> seen;
  vfhost::LinkLedger links;
  for (const auto& parts : candidates) {
    std::string relative = joined(parts, parts.size());
    if (insideAnother(all, relative) || !seen.insert(relative).second) continue;
    const UniqueFd parent = openBeneath(homeFd.get(), parts, parts.size() - 1);
    if (!parent) continue;
    struct stat st {};
    if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const vfhost::MeasureResult measured = vfhost::measureTreeAt(parent.get(), parts.back(), &links);
    if (measured.items == 0) continue;  // a mount point itself stays
    PreviewEntry entry;
    entry.path = vfhost::joinPath(home, relative);
    entry.relative = std::move(relative);
    entry.folder = S_ISDIR(st.st_mode);
    entry.items = measured.items;
    entry.bytes = measured.bytes;
    preview.bytes += entry.bytes;
    preview.entries.push_back(std::move(entry));
  }
  preview.items = preview.entries.size();
  return preview;
}

}  // namespace qazu
