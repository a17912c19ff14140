#include "plugin/cache_preview.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "host/fs.h"
#include "host/mount_identity.h"
#include "plugin/cache_walk.h"

namespace qazu {
namespace {

constexpr int kOpenFolders = 32;

struct MultiLinked {
  nlink_t links = 0;
  nlink_t seen = 0;
  std::uint64_t bytes = 0;
};

// nftw's callback takes no context; one measurement runs per thread at a time.
struct Measure {
  PreviewEntry* entry = nullptr;
  std::map<std::pair<dev_t, ino_t>, MultiLinked>* multiLinked = nullptr;
  vfhost::MountIdentity parent;  // of the folder that holds the entry
  std::vector<std::pair<std::string, std::uint64_t>> folders;  // counted, with their bytes
  std::vector<std::string> keptMounts;
};
thread_local Measure* current = nullptr;

// The removal leaves another mount and everything in it; a folder that
// cannot be identified is not entered either.
bool isOtherMount(const Measure& m, const char* path) {
  vfhost::MountIdentity id;
  return !vfhost::identifyAt(AT_FDCWD, path, id) || vfhost::isOtherMount(m.parent, id);
}

int visit(const char* path, const struct stat* st, int flag, struct FTW*) {
  Measure& m = *current;
  if (flag == FTW_D && isOtherMount(m, path)) {
    m.keptMounts.emplace_back(path);
    return FTW_SKIP_SUBTREE;
  }
  ++m.entry->items;
  if (flag == FTW_NS) return FTW_CONTINUE;
  const auto bytes = static_cast<std::uint64_t>(st->st_blocks) * 512;
  if (S_ISDIR(st->st_mode)) m.folders.emplace_back(path, bytes);
  if (!S_ISDIR(st->st_mode) && st->st_nlink > 1) {
    MultiLinked& file = (*m.multiLinked)[{st->st_dev, st->st_ino}];
    file.links = st->st_nlink;
    file.bytes = bytes;
    ++file.seen;
  } else {
    m.entry->bytes += bytes;
  }
  return FTW_CONTINUE;
}

bool holds(std::string_view folder, std::string_view path) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

void measure(PreviewEntry& entry, std::map<std::pair<dev_t, ino_t>, MultiLinked>& multiLinked) {
  Measure m;
  m.entry = &entry;
  m.multiLinked = &multiLinked;
  if (!vfhost::identifyAt(AT_FDCWD, vfhost::deletingLastPathComponent(entry.path).c_str(),
                          m.parent)) {
    return;
  }
  Measure* saved = std::exchange(current, &m);
  nftw(entry.path.c_str(), visit, kOpenFolders, FTW_PHYS | FTW_ACTIONRETVAL);
  current = saved;
  // A folder that holds a mount point cannot be emptied, so it stays too.
  for (const auto& [folder, bytes] : m.folders) {
    for (const std::string& mount : m.keptMounts) {
      if (holds(folder, mount)) {
        --entry.items;
        entry.bytes -= bytes;
        break;
      }
    }
  }
}

// True when a folder above path is among the paths: lines that overlap
// would count it twice, and the walk frees it once.
bool insideAnother(const std::set<std::string, std::less<>>& paths, std::string_view path) {
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (paths.contains(path.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

Preview previewCacheLocations(const std::vector<std::string>& lines, const std::string& home) {
  Preview preview;
  if (home.empty() || home.front() != '/') return preview;
  std::vector<std::string> paths;
  for (const std::string& line : lines) {
    CacheLocation location = parseCacheLocationLine(line);
    if (location.kind == LineKind::PassedOver) continue;
    std::string path = vfhost::joinPath(home, location.relative);
    if (location.kind == LineKind::Item) {
      paths.push_back(std::move(path));
      continue;
    }
    for (const std::string& name : vfhost::folderEntries(path)) {
      std::string entry = vfhost::joinPath(path, name);
      if (!isExemptFolder(name, entry)) paths.push_back(std::move(entry));
    }
  }
  std::map<std::pair<dev_t, ino_t>, MultiLinked> multiLinked;
  const std::set<std::string, std::less<>> all(paths.begin(), paths.end());
  std::set<std::string, std::less<>> seen;
  for (std::string& path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || insideAnother(all, path) || !seen.insert(path).second) {
      continue;
    }
    PreviewEntry entry;
    entry.path = std::move(path);
    measure(entry, multiLinked);
    // A mount point itself stays.
    if (entry.items == 0) continue;
    preview.items += entry.items;
    preview.bytes += entry.bytes;
    preview.entries.push_back(std::move(entry));
  }
  for (const auto& [id, file] : multiLinked) {
    if (file.seen >= file.links) preview.bytes += file.bytes;
  }
  return preview;
}

}  // namespace qazu
