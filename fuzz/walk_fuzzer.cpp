// SPDX-License-Identifier: MIT
// The cache-location list and its walk, on a scratch home: the input is the
// list's text. Whatever it holds, the walk (normal mode, then deferred mode)
// changes nothing but what the list's lines may name.
//
// What a line may name is worked out here from the raw bytes, by the list's
// grammar, never by asking the parser under test: a line beginning with "%C/"
// is relative to the user's cache folder (here always "~/.cache": the walk is
// given no XDG_CACHE_HOME), any other line to the home, after one leading "~"
// is dropped; a line then ending in "*" names the entries of the folder
// before its last two characters, any other line one item; a line whose path
// holds a ".." component, or no component besides "" and ".", names nothing.
// A line that holds a NUL names nothing at all: no file name can carry one,
// so whatever a file call would see through it (the text cut at the NUL) is
// not what the line says. Links on the way are followed as the kernel
// follows them; an item's own last component is never followed; a real
// folder with an exempt name among a folder line's entries stays.
//
// Each run compares a snapshot (name, inode, type, size) of the whole scratch
// tree before and after the walk, everything under the named locations and in
// the holding folder aside, then puts back only what changed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "plugin/cache_walk.h"

// The walk's log lines go nowhere: thousands of runs a second would flood the
// system log. Defined in the program, this takes the place of the C library's
// for the support library too.
extern "C" __attribute__((visibility("default"))) void syslog(int, const char*, ...) {}

namespace {

namespace fs = std::filesystem;

struct Node {
  char kind;  // 'd' folder, 'f' file of one byte, 'l' symbolic link
  std::string_view path;
  std::string_view target;
};

// Parents before children. The home's parent holds what belongs to others:
// a file, a sibling whose name starts with the home's, and a folder that
// links inside the home lead to.
constexpr Node kTree[] = {
    {'f', "parent-file", {}},
    {'d', "home-sibling", {}},
    {'f', "home-sibling/f", {}},
    {'d', "outside", {}},
    {'f', "outside/victim", {}},
    {'d', "outside/dir", {}},
    {'f', "outside/dir/a", {}},
    {'d', "outside/dir/Nimbrel", {}},
    {'f', "outside/dir/Nimbrel/kept", {}},
    {'d', "hold", {}},
    {'d', "home", {}},
    {'f', "home/file", {}},
    {'f', "home/~a", {}},
    {'d', "home/Documents", {}},
    {'f', "home/Documents/letter", {}},
    {'d', "home/Documents/Carten", {}},
    {'f', "home/Documents/Carten/f", {}},
    {'d', "home/.config", {}},
    {'f', "home/.config/settings", {}},
    {'d', "home/.thumbnails", {}},
    {'f', "home/.thumbnails/t", {}},
    {'d', "home/.cache", {}},
    {'f', "home/.cache/top", {}},
    {'l', "home/.cache/dirlink", "../../outside/dir"},
    {'d', "home/.cache/browser", {}},
    {'d', "home/.cache/browser/Cache", {}},
    {'f', "home/.cache/browser/Cache/data_0", {}},
    {'f', "home/.cache/browser/cookies", {}},
    {'d', "home/.cache/thumbnails", {}},
    {'f', "home/.cache/thumbnails/a.png", {}},
    {'f', "home/.cache/thumbnails/.hidden", {}},
    {'f', "home/.cache/thumbnails/with space", {}},
    {'f', "home/.cache/thumbnails/cr\r", {}},
    {'d', "home/.cache/thumbnails/Nimbrel", {}},
    {'f', "home/.cache/thumbnails/Nimbrel/kept", {}},
    {'f', "home/.cache/thumbnails/Carten", {}},
    {'l', "home/.cache/thumbnails/Ludora", "../../../outside/dir"},
    {'l', "home/.cache/thumbnails/link-out", "../../../outside/victim"},
    {'l', "home/.cache/thumbnails/dangling", "../../../nowhere"},
    {'d', "home/.cache/thumbnails/sub", {}},
    {'d', "home/.cache/thumbnails/sub/deep", {}},
    {'f', "home/.cache/thumbnails/sub/deep/f", {}},
};

struct Item {
  ino_t inode;
  mode_t type;
  off_t size;  // regular files only
  bool operator==(const Item&) const = default;
};
using Snapshot = std::unordered_map<std::string, Item>;

std::string gTop;   // the scratch tree's real path
std::string gHome;  // gTop + "/home"
std::string gHold;  // gTop + "/hold"
Snapshot gLaidOut;  // the tree as restore() last left it

Item itemOf(const struct stat& st) {
  return {st.st_ino, st.st_mode & S_IFMT, S_ISREG(st.st_mode) ? st.st_size : 0};
}

// Relative to the open folder, so that no run pays for looking up the
// whole path again for every entry.
void snapshotInto(int folderFd, const std::string& folder, Snapshot& out) {
  DIR* dir = ::fdopendir(folderFd);
  if (!dir) {
    ::close(folderFd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = folder + "/" + std::string(name);
    out[path] = itemOf(st);
    if (!S_ISDIR(st.st_mode)) continue;
    int childFd =
        ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childFd >= 0) snapshotInto(childFd, path, out);
  }
  ::closedir(dir);
}

Snapshot snapshot() {
  Snapshot out;
  int fd = ::open(gTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) snapshotInto(fd, gTop, out);
  return out;
}

Item make(const Node& node, const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
  switch (node.kind) {
    case 'd': ::mkdir(path.c_str(), 0755); break;
    case 'f': {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, "x", 1);
        ::close(fd);
      }
      break;
    }
    default: fs::create_symlink(std::string(node.target), path, error);
  }
  struct stat st;
  const mode_t want = node.kind == 'd' ? S_IFDIR : node.kind == 'f' ? S_IFREG : S_IFLNK;
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != want) {
    vffuzz::fail("cannot lay out the scratch tree at %s", path.c_str());
  }
  return itemOf(st);
}

bool isWithin(const std::string& path, const std::string& location) {
  return path.size() >= location.size() && path.compare(0, location.size(), location) == 0 &&
         (path.size() == location.size() || path[location.size()] == '/');
}

// Puts the tree back as kTree has it, touching only what differs from the
// last lay-out: what is not in the tree goes (the holding folder's
// contents), what is missing or changed is made anew, with all below it.
// An entry with its inode, type and size unchanged is the one laid out
// (a link's target cannot change in place).
void restore(const Snapshot& now) {
  static const std::unordered_map<std::string, const Node*> wanted = [] {
    std::unordered_map<std::string, const Node*> out;
    for (const Node& node : kTree) out[gTop + "/" + std::string(node.path)] = &node;
    return out;
  }();
  std::error_code error;
  for (const auto& [path, item] : now) {
    if (!wanted.count(path)) fs::remove_all(path, error);
  }
  std::vector<std::string> remade;
  for (const Node& node : kTree) {
    std::string path = gTop + "/" + std::string(node.path);
    auto seen = now.find(path);
    auto laidOut = gLaidOut.find(path);
    bool intact = seen != now.end() && laidOut != gLaidOut.end() && seen->second == laidOut->second;
    for (const std::string& folder : remade) intact = intact && !isWithin(path, folder);
    if (intact) continue;
    gLaidOut[path] = make(node, path);
    remade.push_back(path);
  }
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

bool isExemptRealFolder(std::string_view name, const std::string& path) {
  const bool exempt = qazu::SelectionRules{}.exempts(name);
  struct stat st;
  // An exempt-named link to a folder is exempt too, but an earlier line may
  // remove what it leads to, and then the link goes: only real folders are
  // sure to stay.
  return exempt && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The real paths that the lines may change, each with everything below it.
std::vector<std::string> legitimateLocations(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split(text, '\n')) {
    if (line.find('\0') != std::string_view::npos) continue;
    std::string path = gHome;
    if (line.starts_with("%C/")) {
      line.remove_prefix(2);
      path += "/.cache";
    } else if (!line.empty() && line.front() == '~') {
      line.remove_prefix(1);
    }
    bool folderLine = false;
    if (!line.empty() && line.back() == '*') {
      if (line.size() < 2) continue;
      line.remove_suffix(2);
      folderLine = true;
    }
    std::vector<std::string_view> components;
    bool up = false;
    bool named = false;
    for (std::string_view component : split(line, '/')) {
      if (component.empty()) continue;
      up = up || component == "..";
      named = named || component != ".";
      components.push_back(component);
    }
    if (up || !named) continue;
    for (std::size_t i = 0; i + 1 < components.size(); ++i)
      path += "/" + std::string(components[i]);
    const std::string last(components.back());
    if (folderLine) {
      std::optional<std::string> folder = realPath(path + "/" + last);
      if (!folder) continue;
      DIR* dir = ::opendir(folder->c_str());
      if (!dir) continue;
      while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string entryPath = *folder + "/" + std::string(name);
        if (!isExemptRealFolder(name, entryPath)) out.push_back(entryPath);
      }
      ::closedir(dir);
    } else if (last == ".") {
      // "a/." is the folder a itself, reached through a link if a is one.
      if (std::optional<std::string> folder = realPath(path + "/.")) out.push_back(*folder);
    } else if (std::optional<std::string> parent = realPath(path)) {
      out.push_back(*parent + "/" + last);
    }
  }
  return out;
}

void check(const Snapshot& before, const Snapshot& after, const std::vector<std::string>& allowed,
           const char* mode) {
  auto mayChange = [&](const std::string& path) {
    if (isWithin(path, gHold) && path != gHold) return true;
    for (const std::string& location : allowed) {
      if (isWithin(path, location)) return true;
    }
    return false;
  };
  std::vector<std::string> broken;  // "removed x", "changed x", "made x", x from the scratch top
  auto note = [&](const char* what, const std::string& path) {
    broken.push_back(std::string(what) + " " + path.substr(gTop.size() + 1));
  };
  for (const auto& [path, item] : before) {
    if (mayChange(path)) continue;
    auto it = after.find(path);
    if (it == after.end()) {
      note("removed", path);
    } else if (!(it->second == item)) {
      note("changed", path);
    }
  }
  for (const auto& [path, item] : after) {
    if (!before.count(path) && !mayChange(path)) note("made", path);
  }
  if (broken.empty()) return;
  std::sort(broken.begin(), broken.end());
  std::string report;
  for (std::size_t i = 0; i < broken.size() && i < 8; ++i) report += "\n  " + broken[i];
  if (broken.size() > 8) report += "\n  ... " + std::to_string(broken.size() - 8) + " more";
  vffuzz::fail("the %s walk touched what no line names:%s", mode, report.c_str());
}

void cleanUp() {
  std::error_code error;
  if (!gTop.empty()) fs::remove_all(gTop, error);
}

std::string scratchParent() {
  const char* candidates[] = {std::getenv("VF_FUZZ_SCRATCH"), "/dev/shm", std::getenv("TMPDIR")};
  for (const char* candidate : candidates) {
    if (candidate && *candidate && ::access(candidate, W_OK | X_OK) == 0) return candidate;
  }
  return "/tmp";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = scratchParent() + "/qazu-walk-fuzz.XXXXXX";
  if (!::mkdtemp(pattern.data()))
    vffuzz::fail("cannot make a scratch folder from %s", pattern.c_str());
  std::optional<std::string> top = realPath(pattern);
  if (!top) vffuzz::fail("cannot resolve %s", pattern.c_str());
  gTop = *top;
  gHome = gTop + "/home";
  gHold = gTop + "/hold";
  std::atexit(cleanUp);
  vffuzz::beforeAbort = cleanUp;
  restore({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = qazu::splitLines(text);
  const std::vector<std::string> allowed = legitimateLocations(text);
  for (bool deferred : {false, true}) {
    qazu::WalkSettings settings;
    settings.home = gHome;
    settings.deferred = deferred;
    settings.holding = qazu::openHoldingFolder(gHold, false);
    settings.removalThreads = 2;
    (void)qazu::walkCacheLocations(lines, settings);
    const Snapshot after = snapshot();
    check(gLaidOut, after, allowed, deferred ? "deferred" : "normal");
    restore(after);
  }
  return 0;
}
