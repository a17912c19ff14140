#include "plugin/cache_walk.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "host/fs.h"
#include "host/places.h"
#include "host/processors.h"
#include "host/syslog_line.h"
#include "plugin/removal_pool.h"

namespace qazu {

std::string cacheLocationListPath() {
  return vfhost::joinPath(vfhost::rootedPath(kBundlePath), "Resources/userCacheLocations.txt");
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> readCacheLocationList() {
  std::optional<std::string> text = vfhost::readTextFile(cacheLocationListPath());
  if (!text) return {};
  return splitLines(*text);
}

namespace {

// True when the path, taken component by component, stays strictly inside
// the folder it is joined to: at least one component besides "" and ".",
// and no "..".
bool namesSomethingInside(std::string_view path) {
  bool named = false;
  while (!path.empty()) {
    std::size_t end = path.find('/');
    std::string_view component = path.substr(0, end);
    if (component == "..") return false;
    if (!component.empty() && component != ".") named = true;
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return named;
}

bool isExemptName(std::string_view name) {
  return std::find(std::begin(kExemptNames), std::end(kExemptNames), name) != std::end(kExemptNames);
}

// A move into the holding folder; an item that cannot go there because the
// folder lies on another file system is remembered for removal in place.
void moveAside(const std::string& from, const std::string& holdingFolder, const std::string& name,
               WalkResult& result) {
  if (holdingFolder.empty()) return;
  if (vfhost::moveItem(from, vfhost::joinPath(holdingFolder, name)) == EXDEV) {
    result.crossDevice.push_back(from);
  }
}

void walkFolder(const std::string& folder, const WalkSettings& settings, RemovalPool& pool,
                WalkResult& result) {
  for (const std::string& name : vfhost::folderEntries(folder)) {
    std::string path = vfhost::joinPath(folder, name);
    if (isExemptFolder(name, path)) {
      vfhost::syslogLine(kCleanupLogPriority, "Cache cleanup: skipping %s", path.c_str());
      continue;
    }
    if (settings.deferred) {
      moveAside(path, settings.holdingFolder, name, result);
      continue;
    }
    // Logged here, in the listing's order, just before a pool thread takes
    // the entry; a dangling link is not logged but removed all the same.
    if (vfhost::itemExists(path)) {
      vfhost::syslogLine(kCleanupLogPriority, "Cache cleanup: %s", path.c_str());
    }
    pool.submit(std::move(path));
  }
  // The entries are gone before the next line is looked at.
  (void)pool.drain();  // path submissions carry no results
}

}  // namespace

bool isExemptFolder(const std::string& name, const std::string& path) {
  if (!isExemptName(name)) return false;
  bool isFolder = false;
  return vfhost::itemExists(path, isFolder) && isFolder;
}

CacheLocation parseCacheLocationLine(std::string_view line) {
  if (!line.empty() && line.front() == '~') line.remove_prefix(1);
  CacheLocation location;
  if (!line.empty() && line.back() == '*') {
    if (line.size() < 2) return location;
    line.remove_suffix(2);
    location.kind = LineKind::Folder;
  } else {
    location.kind = LineKind::Item;
  }
  if (!namesSomethingInside(line)) return CacheLocation{};
  location.relative = std::string(line);
  return location;
}

unsigned defaultRemovalThreads() { return vfhost::removalThreads(); }

WalkResult walkCacheLocations(const std::vector<std::string>& lines, const WalkSettings& settings) {
  WalkResult result;
  if (settings.home.empty() || settings.home.front() != '/') return result;
  RemovalPool pool(settings.deferred ? 1 : settings.removalThreads);
  for (const std::string& line : lines) {
    CacheLocation location = parseCacheLocationLine(line);
    if (location.kind == LineKind::PassedOver) continue;
    std::string path = vfhost::joinPath(settings.home, location.relative);
    if (location.kind == LineKind::Folder) {
      walkFolder(path, settings, pool, result);
    } else if (settings.deferred) {
      vfhost::syslogLine(kCleanupLogPriority, "Deferred item: %s", path.c_str());
      moveAside(path, settings.holdingFolder, vfhost::lastPathComponent(path), result);
    } else {
      vfhost::removeItem(path);
    }
  }
  return result;
}

WalkResult walkCacheLocations(const std::vector<std::string>& lines, bool deferred,
                              const std::string& holdingFolder) {
  WalkSettings settings;
  settings.home = vfhost::homeFolder();
  settings.deferred = deferred;
  settings.holdingFolder = holdingFolder;
  return walkCacheLocations(lines, settings);
}

}  // namespace qazu
