// SPDX-License-Identifier: MIT
#include "plugin/cache_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host/files/file_ops.h"
#include "host/files/fs.h"
#include "host/files/folder_walk.h"
#include "host/base/path.h"
#include "host/system/places.h"
#include "host/files/remove_tree.h"

namespace qazu {

std::string cacheLocationListPath() {
  return vfhost::joinPath(vfhost::rootedPath(kBundlePath), "Resources/userCacheLocations.txt");
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    std::size_t end = text.find('\n');
    // Without a further newline end is npos and substr gives all that is left. For "a\n" the first
    // round adds "a", the second adds "" from the emptied text and ends the loop.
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

std::string normalizedRelative(std::string_view relative) {
  std::string out;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (!part.empty() && part != ".") {
      // The slash goes in front of every part but the first, so the result has none at either end:
      // "/a/./b//" gives "a/b".
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return out;
}

namespace {

// True when the path, taken component by component, stays strictly inside
// the folder it is joined to: at least one component besides "" and ".",
// and no "..".
bool namesSomethingInside(std::string_view path) {
  const std::string normal = normalizedRelative(path);
  // The added slashes let one search find ".." as a whole component at the start, middle or end:
  // ".." becomes "/../", while "a..b" becomes "/a..b/" and passes.
  return !normal.empty() && ("/" + normal + "/").find("/../") == std::string::npos;
}

}  // namespace

// C0 controls but the tab, DEL, and U+0080..U+009F as UTF-8 (C2 80..C2 9F).
bool holdsControlCharacter(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    // C2 also leads ordinary characters, so the next byte decides: C2 85 is a control, C2 A0 is
    // not.
    if (c == 0xc2 && i + 1 < line.size()) {
      auto next = static_cast<unsigned char>(line[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

CacheLocation parseCacheLocationLine(std::string_view line) {
  // Before any other check: every later check and every file call must see
  // the same bytes.
  if (holdsControlCharacter(line)) return CacheLocation{};
  CacheLocation location;
  if (line.starts_with(kCacheFolderPrefix)) {
    line.remove_prefix(kCacheFolderPrefix.size() - 1);  // the "/" stays, as after "~"
    location.base = LocationBase::CacheFolder;
  } else if (!line.empty() && line.front() == '~') {
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '*') {
    // Just the "*" is left, as from "~*": location still has its default kind, PassedOver, and
    // cutting two characters from one would be undefined.
    if (line.size() < 2) return location;
    line.remove_suffix(2);
    location.kind = LineKind::Folder;
  } else {
    location.kind = LineKind::Item;
  }
  // Must follow the cut, which can uncover a parent: "/a/..x*" becomes "/a/..". A new
  // CacheLocation is returned because kind is already set in location.
  if (!namesSomethingInside(line)) return CacheLocation{};
  // An item line whose last component is "." names its folder, not an item
  // in it: passed over like the lines that name no item at all.
  if (location.kind == LineKind::Item &&
      vfhost::lastPathComponent(vfhost::withoutTrailingSlashes(line)) == ".") {
    return CacheLocation{};
  }
  location.relative = std::string(line);
  return location;
}

CacheFolder openUserCacheFolder(int homeFd, const std::optional<std::string>& xdgCacheHome) {
  CacheFolder out;
  if (!xdgCacheHome || xdgCacheHome->empty()) return out;
  // A refusal leaves fromEnvironment false and fd empty and gives only why; an unset or empty
  // variable returned above without one, so LocationStarts::of can tell it from a value to report.
  auto notUsed = [&out](std::string why) -> CacheFolder {
    out.why = std::move(why);
    return std::move(out);
  };
  const std::string& value = *xdgCacheHome;
  if (value.front() != '/') return notUsed("not an absolute path");
  const std::string name = vfhost::lastPathComponent(value);
  if (name == "/") return notUsed("the home folder or a parent of it");
  if (name == "." || name == "..") return notUsed("not a plain path");
  vfhost::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return notUsed(std::strerror(errno));
  // The parent goes through the folder walk and the last component is opened on its own below, so
  // that O_NOFOLLOW can refuse a link at that name.
  vfhost::FolderOpen parent =
      vfhost::openFolderBeneath(root.get(), vfhost::deletingLastPathComponent(value), "");
  if (!parent.fd) {
    if (!parent.refused.empty()) return notUsed(parent.refused);
    return notUsed(parent.error == EINVAL ? "not a plain path" : std::strerror(parent.error));
  }
  vfhost::UniqueFd folder(::openat(parent.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // Saved first, since fstatat may change errno. A link and a plain file both fail the open with
    // ENOTDIR, so it takes the entry's mode to tell them apart.
    const int err = errno;
    struct stat st;
    if (::fstatat(parent.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return notUsed(S_ISLNK(st.st_mode) ? "a link" : "not a folder");
    }
    return notUsed(std::strerror(err));
  }
  struct stat st;
  if (::fstat(folder.get(), &st) != 0) return notUsed(std::strerror(errno));
  if (st.st_uid != ::geteuid()) return notUsed("a folder of another user");
  // The home folder and each folder above it, up to the root, by identity.
  vfhost::UniqueFd up(::fcntl(homeFd, F_DUPFD_CLOEXEC, 0));
  // Climbs by ".." from a duplicate of homeFd, so that closing each step leaves the caller's
  // descriptor open. With the home at /home/u it compares /home/u, /home and /, and stops at the
  // root, whose ".." is itself.
  for (int depth = 0; up && depth < 4096; ++depth) {
    struct stat at;
    if (::fstat(up.get(), &at) != 0) break;
    if (at.st_dev == st.st_dev && at.st_ino == st.st_ino) return notUsed("the home folder or a parent of it");
    vfhost::UniqueFd next(::openat(up.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!next || ::fstat(next.get(), &above) != 0) break;
    if (above.st_dev == at.st_dev && above.st_ino == at.st_ino) break;  // the root
    up = std::move(next);
  }
  // Nor may the lines reach where settings or data live.
  if (std::string clash = vfhost::userDataFolderClash(folder.get(), homeFd); !clash.empty()) return notUsed(clash);
  out.fromEnvironment = true;
  out.path = value;
  out.fd = std::move(folder);
  return out;
}

LocationStarts::LocationStarts(int homeFd, std::string home, std::optional<std::string> xdgCacheHome,
                               RefusedCacheFolder refused)
    : homeFd_(homeFd), home_(std::move(home)), xdgCacheHome_(std::move(xdgCacheHome)), refused_(std::move(refused)) {}

LocationStart LocationStarts::of(const CacheLocation& location) {
  if (location.base == LocationBase::Home) return {homeFd_, home_, location.relative, true};
  // An engaged cache_ means the folder was already asked for, whether it was used or refused; this
  // keeps the open and the report to one time. why is non-empty only for a value that was set, so
  // xdgCacheHome_ can be dereferenced.
  if (!cache_) {
    cache_ = openUserCacheFolder(homeFd_, xdgCacheHome_);
    if (!cache_->why.empty() && refused_) refused_(*xdgCacheHome_, cache_->why, vfhost::joinPath(home_, ".cache"));
  }
  if (cache_->fromEnvironment) return {cache_->fd.get(), cache_->path, location.relative, false};
  return {homeFd_, home_, vfhost::joinPath(".cache", location.relative), true};
}

bool SelectionRules::exempts(std::string_view name) const {
  return std::find(exemptNames.begin(), exemptNames.end(), name) != exemptNames.end();
}

namespace {

// A hundred years: the minutes past which every item counts as young,
// and within which the cut-off cannot overflow.
constexpr std::int64_t kMinutesAtMost = 100LL * 366 * 24 * 60;

std::int64_t nanosecondsOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

SelectionRules SelectionRules::prepared() const {
  SelectionRules out = *this;
  // Facts already there are kept, so that a dry run and a walk given the same prepared rules judge
  // by one cut-off and one scan.
  if (facts || (!keepMinutes && !keepInUse)) return out;
  auto found = std::make_shared<SelectionFacts>();
  found->keepTouchedSinceNs = keepTouchedSinceNs();
  if (keepInUse) found->inUse = vfhost::scanHeldOpen(::getuid());
  out.facts = std::move(found);
  return out;
}

std::optional<std::int64_t> SelectionRules::keepTouchedSinceNs() const {
  if (!keepMinutes) return std::nullopt;
  if (facts && facts->keepTouchedSinceNs) return facts->keepTouchedSinceNs;
  struct timespec now {};
  (void)::clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for this clock
  // An int of minutes can reach 2147483647, about 1.3e20 nanoseconds, beyond the 9.2e18 an int64
  // holds. The clamp stops at 52704000 minutes, about 3.2e18, and raises a negative value to 0.
  const std::int64_t minutes = std::clamp<std::int64_t>(*keepMinutes, 0, kMinutesAtMost);
  return nanosecondsOf(now) - minutes * 60 * 1'000'000'000;
}

bool SelectionRules::inUseUnknown() const {
  return keepInUse && (!facts || !facts->inUse || facts->inUse->error != 0);
}

EntryVerdict SelectionRules::ofKeepRules(int folderFd, const std::string& name) const {
  if (!keepMinutes && !keepInUse) return EntryVerdict::Selected;
  // Must come before facts is used: past this line keepInUse implies that facts and its scan are
  // there.
  if (inUseUnknown()) return EntryVerdict::InUse;
  struct stat st;
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryVerdict::Selected;  // not there
  if (keepInUse && facts->inUse->holds(st.st_dev, st.st_ino)) return EntryVerdict::InUse;
  // A folder is judged inside, item by item, by the removal.
  if (keepMinutes && !S_ISDIR(st.st_mode) &&
      vfhost::touchedNsOf(false, nanosecondsOf(st.st_atim), nanosecondsOf(st.st_mtim)) >= *keepTouchedSinceNs()) {
    // With keepMinutes at 60, a file touched 5 minutes ago is after the cut-off and stays, while
    // one touched 2 hours ago goes on to Selected; a time equal to the cut-off counts as recent.
    return EntryVerdict::Recent;
  }
  return EntryVerdict::Selected;
}

EntryVerdict SelectionRules::ofFolderEntry(int folderFd, const std::string& name) const {
  // The name alone does not exempt: a plain file called like an exempt folder falls through to the
  // keep rules, as does an entry that fstatat cannot reach.
  if (exempts(name)) {
    struct stat st;
    // A link to a folder counts as a folder.
    if (::fstatat(folderFd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return EntryVerdict::Exempt;
  }
  return ofKeepRules(folderFd, name);
}

EntryVerdict SelectionRules::ofItem(int parentFd, const std::string& name) const {
  return ofKeepRules(parentFd, name);
}

}  // namespace qazu
