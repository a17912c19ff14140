// SPDX-License-Identifier: MIT
#include "plugin/cache_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "host/files/file_ops.h"
#include "host/files/folder_listing.h"
#include "host/files/folder_walk.h"
#include "host/files/fs.h"
#include "host/files/mount_identity.h"
#include "host/base/path.h"
#include "host/files/remove_tree.h"
#include "host/system/places.h"
#include "host/system/processors.h"
#include "host/bus/stop_signals.h"
#include "host/logging/syslog_line.h"
#include "host/logging/syslog_queue.h"
#include "plugin/removal_pool.h"

namespace qazu {

namespace {

using SharedFd = std::shared_ptr<const vfhost::UniqueFd>;

// A folder moved into another one has its ".." changed, which needs its own
// write permission: one of the user's own that its owner closed to writing
// (a read-only tree, 0500, 0000) stays in the home otherwise. It gets u+w,
// the rest of its mode kept, through the descriptor that was examined. The
// folders inside move with it, unrenamed, and keep their modes. True when
// it was opened up; never a link, a file, another user's folder or a mount
// point, nor one in a folder the user may not change (that is then why it
// did not move).
bool openUpForMove(int dirFd, const std::string& name) {
  if (::faccessat(dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
  const vfhost::UniqueFd handle(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) return false;
  struct statx sx;
  if (::statx(handle.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID, &sx) != 0) {
    return false;
  }
  if (!S_ISDIR(sx.stx_mode) || sx.stx_uid != ::geteuid() || (sx.stx_mode & S_IWUSR) != 0) return false;
  vfhost::MountIdentity parent;
  if (!vfhost::identifyAt(dirFd, "", parent) || vfhost::isOtherMount(parent, vfhost::mountIdentityOf(sx))) {
    return false;
  }
  return vfhost::changeModeOf(handle.get(), (sx.stx_mode & 07777u) | S_IWUSR).ok();
}

// Tries for a free name in the holding folder after the item's own was
// taken; past them the item is removed in place instead.
constexpr unsigned kUniqueNameTries = 64;
constexpr std::size_t kNameMax = 255;

void noteFailure(LocationOutcome& row, int error, const std::string& path) {
  ++row.failed;
  if (row.firstError == 0) {
    row.firstError = error;
    row.firstFailedPath = path;
  }
}

// Counts each removed item for the progress view, and ends the removal at
// its next item once a stop is requested.
int countRemovedItem(void* state, const char* path, void* context) {
  static_cast<WalkCounters*>(context)->items.fetch_add(1, std::memory_order_relaxed);
  return vfhost::stopRequestedCallback(state, path, nullptr);
}

vfhost::RemoveOptions removeOptions(WalkCounters* counters, std::optional<std::int64_t> keepTouchedSinceNs) {
  vfhost::RemoveOptions options;
  options.keepTouchedSinceNs = keepTouchedSinceNs;
  options.callback = &vfhost::stopRequestedCallback;
  if (counters) {
    options.callback = &countRemovedItem;
    options.context = counters;
  }
  return options;
}

class Walk {
 public:
  Walk(const WalkSettings& settings, WalkResult& result)
      : settings_(settings),
        result_(result),
        rules_(settings.rules.prepared()),
        // The deferred mode moves whole entries; only what it removes in
        // place of an item line would be judged inside.
        options_(removeOptions(settings.counters,
                               settings.deferred ? std::nullopt : rules_.keepTouchedSinceNs())),
        pool_(settings.deferred ? 1 : settings.removalThreads, options_) {}

  // False when the home folder cannot be opened.
  bool start() {
    // Followed if it is a link; from here on nothing is looked up from "/".
    home_.reset(::open(settings_.home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!home_) return false;
    // A value not used is logged at the first "%C/" line.
    starts_.emplace(home_.get(), settings_.home, settings_.xdgCacheHome,
                    [this](const std::string& value, const std::string& why, const std::string& fallback) {
                      flushLog();
                      vfhost::syslogLine(kCleanupLogPriority,
                                         "Cache cleanup: XDG_CACHE_HOME %s is not used (%s); using %s",
                                         value.c_str(), why.c_str(), fallback.c_str());
                    });
    if (settings_.deferred) prepareDeferred();
    if (rules_.keepInUse) {
      if (rules_.inUseUnknown()) {
        const int error = rules_.facts && rules_.facts->inUse ? rules_.facts->inUse->error : EINVAL;
        vfhost::syslogLine(kCleanupLogPriority,
                           "Cache cleanup: the open files of the user's processes cannot be read (%s); "
                           "every listed entry is kept",
                           std::strerror(error));
      } else if (const std::size_t unreadable = rules_.facts->inUse->unreadable; unreadable != 0) {
        vfhost::syslogLine(kCleanupLogPriority,
                           "Cache cleanup: the open files of %zu processes of the user cannot be read; "
                           "they count as holding nothing",
                           unreadable);
      }
    }
    return true;
  }

  // Adds a removal's space to the counters, when there are any.
  const vfhost::RemoveResult& collect(const vfhost::RemoveResult& result) {
    if (settings_.counters) settings_.counters->bytes.fetch_add(result.bytesFreed, std::memory_order_relaxed);
    return result;
  }

  // Every line the walk queued is written: a line written directly after
  // this keeps its place after them. The calling thread.
  void flushLog() { log_.flush(); }

  // As line; memory that runs out on the walk's own thread ends the line,
  // not the run: what was handed to the pool still goes, and the rest of
  // the line stays, a failure of its row (ENOMEM) as on the pool's threads.
  void lineWithinMemory(const CacheLocation& location, LocationOutcome& row) {
    try {
      line(location, row);
    } catch (const std::bad_alloc&) {
      if (!settings_.deferred) row.add(collect(pool_.drain()));
      noteFailure(row, ENOMEM, row.line);
    }
  }

  void line(const CacheLocation& location, LocationOutcome& row) {
    const LocationStart base = starts_->of(location);
    std::string path = vfhost::joinPath(base.path, base.relative);
    if (location.kind == LineKind::Folder) {
      folderLine(base, path, row);
    } else {
      itemLine(base, path, row);
    }
  }

 private:
  void prepareDeferred() {
    holding_ = settings_.holding;
    std::string why = holding_.why;
    if (holding_.usable()) {
      // The mount table is read once: an entry that holds a mount must not
      // be moved, and the kernel would move it with the mount inside.
      mounts_ = vfhost::mountPoints();
      if (!mounts_) why = "the mount table cannot be read";
    }
    if (!canMove()) {
      if (why.empty()) why = "no private folder outside the home folder could be had";
      flushLog();
      vfhost::syslogLine(kCleanupLogPriority,
                         "Deferred cache cleanup: no trusted holding folder (%s); the items are "
                         "removed in place",
                         why.c_str());
    }
  }

  bool canMove() const { return holding_.usable() && mounts_.has_value(); }

  // Opens the folder at relative; a refused way is logged once and counted.
  SharedFd openFolder(const LocationStart& base, const std::string& locationPath, LocationOutcome& row) {
    vfhost::FolderOpen opened = vfhost::openFolderBeneath(base.fd, base.relative, base.path);
    if (!opened.refused.empty()) {
      flushLog();
      vfhost::syslogLine(kCleanupLogPriority, "Cache cleanup: passing over %s: %s",
                         locationPath.c_str(), opened.refused.c_str());
      noteFailure(row, opened.error, locationPath);
      return nullptr;
    }
    if (!opened.fd) {
      // Not there, or not a folder: the line names nothing.
      if (opened.error != ENOENT && opened.error != ENOTDIR) noteFailure(row, opened.error, locationPath);
      return nullptr;
    }
    return std::make_shared<const vfhost::UniqueFd>(std::move(opened.fd));
  }

  void folderLine(const LocationStart& base, const std::string& folderPath, LocationOutcome& row) {
    SharedFd folder = openFolder(base, folderPath, row);
    if (!folder) return;
    std::set<std::string> holdingMounts;
    bool mountsKnown = true;
    if (settings_.deferred && canMove()) {
      std::optional<std::string> real = vfhost::folderPathOf(folder->get());
      if (real) {
        holdingMounts = vfhost::entriesHoldingMounts(*mounts_, *real);
      } else {
        mountsKnown = false;  // cannot tell: nothing of it is moved
      }
    }
    // Large folders come in inode order where that speeds their removal:
    // the pool's threads then unlink neighbouring inodes, in the order the
    // lines are posted.
    vfhost::FolderListing listing(folder->get());
    vfhost::ListedEntry entry;
    while (!vfhost::stopRequested() && listing.next(entry)) {
      std::string name(entry.name);
      std::string path = vfhost::joinPath(folderPath, name);
      if (const EntryVerdict verdict = rules_.ofFolderEntry(folder->get(), name); verdict != EntryVerdict::Selected) {
        kept(verdict, path, row);
        continue;
      }
      if (settings_.deferred) {
        bool mustStay = !mountsKnown || holdingMounts.count(name) != 0;
        moveAside(folder, name, name, std::move(path), mustStay, row);
        continue;
      }
      // Queued here, in the listing's order, just before a pool thread takes
      // the entry, so the walk does not wait for the log's receiver; a
      // dangling link is not logged but removed all the same. Any other
      // type the listing gives exists: only a link (or a type the listing
      // does not give) costs a stat.
      bool exists = true;
      struct stat st;
      if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
        exists = ::fstatat(folder->get(), name.c_str(), &st, 0) == 0;
      }
      if (exists) log_.post(kCleanupLogPriority, "Cache cleanup: %s", path.c_str());
      pool_.submit(folder, std::move(name), std::move(path));
    }
    if (listing.error() != 0) noteFailure(row, listing.error(), folderPath);
    // The entries are gone before the next line is looked at.
    if (!settings_.deferred) row.add(collect(pool_.drain()));
  }

  void itemLine(const LocationStart& base, const std::string& itemPath, LocationOutcome& row) {
    // "a/b/" names b itself, never what a link b leads to.
    const std::string rest = vfhost::withoutTrailingSlashes(base.relative);
    const std::string name = vfhost::lastPathComponent(rest);
    const std::string parentPart = vfhost::deletingLastPathComponent(rest);

    vfhost::FolderOpen opened = vfhost::openFolderBeneath(base.fd, parentPart, base.path);
    if (!opened.refused.empty()) {
      flushLog();
      vfhost::syslogLine(kCleanupLogPriority, "Cache cleanup: passing over %s: %s", itemPath.c_str(),
                         opened.refused.c_str());
      noteFailure(row, opened.error, itemPath);
      return;
    }
    if (settings_.deferred) {
      flushLog();
      vfhost::syslogLine(kCleanupLogPriority, "Deferred item: %s", itemPath.c_str());
    }
    if (!opened.fd) {
      if (opened.error != ENOENT && opened.error != ENOTDIR) noteFailure(row, opened.error, itemPath);
      return;
    }
    if (name.empty() || name == ".") return;  // names its folder, not an item in it
    if (const EntryVerdict verdict = rules_.ofItem(opened.fd.get(), name); verdict != EntryVerdict::Selected) {
      kept(verdict, vfhost::joinPath(base.path, rest), row);
      return;
    }
    auto parent = std::make_shared<const vfhost::UniqueFd>(std::move(opened.fd));
    std::string display = vfhost::joinPath(base.path, rest);
    if (!settings_.deferred) {
      row.add(collect(vfhost::removeTreeAt(parent->get(), name, display, options_)));
      return;
    }
    bool mustStay = true;
    if (canMove()) {
      std::optional<std::string> real = vfhost::folderPathOf(parent->get());
      mustStay = !real || vfhost::entriesHoldingMounts(*mounts_, *real).count(name) != 0;
    }
    moveAside(parent, name, name, std::move(display), mustStay, row);
  }

  // An entry a rule keeps: said, when its verdict is one that is, and
  // counted kept but for an exempt folder, which is always left.
  void kept(EntryVerdict verdict, const std::string& path, LocationOutcome& row) {
    switch (verdict) {
      case EntryVerdict::Exempt:
        log_.post(kCleanupLogPriority, "Cache cleanup: skipping %s", path.c_str());
        return;
      case EntryVerdict::InUse:
        log_.post(kCleanupLogPriority, "Cache cleanup: keeping %s: a process of the user holds it open",
                  path.c_str());
        break;
      case EntryVerdict::Recent:  // as the items of a folder entry that stay: no line
      case EntryVerdict::Selected:
        break;
    }
    ++row.kept;
  }

  // Moves the entry into the holding folder under target, or a unique name
  // when that is taken; what must not or cannot go there is left for the
  // background removal, in place.
  void moveAside(const SharedFd& folder, const std::string& name, const std::string& target,
                 std::string displayPath, bool mustStay, LocationOutcome& row) {
    int rc = EXDEV;
    bool openedUp = false;
    std::string heldName;  // its name in the holding folder
    if (canMove() && !mustStay) {
      rc = moveIntoHolding(folder->get(), name, target, heldName);
      if (rc == EACCES && openUpForMove(folder->get(), name)) {
        openedUp = true;
        rc = moveIntoHolding(folder->get(), name, target, heldName);
      }
    }
    switch (rc) {
      case 0:
        result_.held.push_back({std::move(heldName), rowIndex(row)});
        ++row.movedAside;
        return;
      case ENOENT:
        return;  // nothing there
      case EXDEV:   // the holding folder lies on another file system
      case EBUSY:   // a mount point
      case EEXIST:  // no free name after all the tries
      case EINVAL:  // the file system cannot move without replacing
        break;
      default:
        // A folder opened up for the move that still cannot go is removed
        // where it lies; any other failure leaves the entry.
        if (openedUp) break;
        noteFailure(row, rc, displayPath);
        return;
    }
    // Only what is still there is queued.
    struct stat st;
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) noteFailure(row, errno, displayPath);
      return;
    }
    result_.inPlace.push_back({folder, name, std::move(displayPath), rowIndex(row)});
    ++row.movedAside;
  }

  // The row is the last one the walk added.
  std::size_t rowIndex(const LocationOutcome& row) const {
    return static_cast<std::size_t>(&row - result_.locations.data());
  }

  // The move itself, under target or, when that is taken, a unique name.
  int moveIntoHolding(int folder, const std::string& name, const std::string& target, std::string& used) {
    // No fallback where the file system lacks the flag: a plain rename
    // would replace what stands at the new path.
    used = target;
    int rc = vfhost::moveNoReplaceAt(folder, name, holding_.folder->get(), used).error;
    for (unsigned tries = 0; rc == EEXIST && tries < kUniqueNameTries; ++tries) {
      used = uniqueName(target);
      rc = vfhost::moveNoReplaceAt(folder, name, holding_.folder->get(), used).error;
    }
    return rc;
  }

  std::string uniqueName(const std::string& name) {
    std::string suffix = "." + std::to_string(++uniqueCounter_);
    std::string base = name.size() + suffix.size() > kNameMax ? name.substr(0, kNameMax - suffix.size()) : name;
    return base + suffix;
  }

  const WalkSettings& settings_;
  WalkResult& result_;
  const SelectionRules rules_;  // prepared as the walk begins
  const vfhost::RemoveOptions options_;
  RemovalPool pool_;
  vfhost::UniqueFd home_;
  HoldingFolder holding_;
  std::optional<std::vector<std::string>> mounts_;
  std::optional<LocationStarts> starts_;
  unsigned uniqueCounter_ = 0;
  // The per-entry lines; destroyed first, so everything queued is written
  // before the walk's descriptors close.
  vfhost::SyslogQueue log_;
};

}  // namespace

unsigned defaultRemovalThreads() { return vfhost::removalThreads(); }

WalkResult walkCacheLocations(const std::vector<std::string>& lines, const WalkSettings& settings) {
  WalkResult result;
  if (settings.home.empty() || settings.home.front() != '/') return result;
  Walk walk(settings, result);
  const bool started = walk.start();
  const int homeError = errno;
  for (std::size_t number = 1; number <= lines.size() && !vfhost::stopRequested(); ++number) {
    const std::string& line = lines[number - 1];
    CacheLocation location = parseCacheLocationLine(line);
    if (location.kind == LineKind::PassedOver) {
      // Unlike a line naming the home folder, never a slip of the list's
      // grammar: said once, by number, without the bytes themselves.
      if (holdsControlCharacter(line)) {
        walk.flushLog();
        vfhost::syslogLine(kCleanupLogPriority,
                           "Cache cleanup: passing over list line %zu: it holds a control character", number);
      }
      continue;
    }
    LocationOutcome& row = result.locations.emplace_back();
    row.line = line;
    if (!started) {
      noteFailure(row, homeError, settings.home);
      continue;
    }
    walk.lineWithinMemory(location, row);
  }
  walk.flushLog();
  return result;
}

WalkResult walkCacheLocations(const std::vector<std::string>& lines, bool deferred,
                              const HoldingFolder& holding, WalkCounters* counters,
                              const SelectionRules& rules) {
  WalkSettings settings;
  settings.home = vfhost::homeFolder().value_or(std::string());  // "": no home, nothing walked
  settings.deferred = deferred;
  settings.holding = holding;
  settings.counters = counters;
  settings.rules = rules;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) settings.xdgCacheHome = xdg;
  return walkCacheLocations(lines, settings);
}

}  // namespace qazu
