// SPDX-License-Identifier: MIT
#include "host/files/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/files/file_ops.h"
#include "host/files/mount_identity.h"
#include "host/base/path.h"
#include "host/files/remove_walker.h"

namespace vfhost {

bool LinkLedger::lastName(dev_t dev, ino_t ino, std::uint64_t links) {
  std::lock_guard lock(mutex_);
  Seen& s = seen_[Key{dev, ino}];
  if (s.links == 0) s.links = links;
  return ++s.seen == s.links;
}


namespace detail {

std::size_t openFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    return static_cast<std::size_t>(rl.rlim_cur);
  }
  return 1024;
}

std::size_t freeDescriptors() {
  const std::size_t limit = openFileLimit();
  const UniqueFd dir(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == EMFILE || errno == ENFILE ? 0 : limit;
  ListingOptions how;
  how.readsGivenDescriptor = true;
  how.inodeOrderHelps = 0;
  FolderListing listing(dir.get(), how);
  std::size_t used = 0;
  ListedEntry entry;
  while (listing.next(entry)) {
    // Numbers at or above the limit (opened before it was lowered) take no
    // place below it.
    if (std::strtoull(entry.name.data(), nullptr, 10) < limit) ++used;
  }
  if (listing.error() != 0) return limit;
  used = used > 0 ? used - 1 : 0;  // the listing's own
  return limit > used ? limit - used : 0;
}

Walker::Walker(Mode mode, const RemoveOptions& options, std::size_t openLimit)
    : mode_(mode), options_(options), links_(options.links), euid_(geteuid()),
      openLimit_(std::max<std::size_t>(openLimit, 2)),
      keeping_(options.keepTouchedSinceNs.has_value()),
      keepSinceNs_(options.keepTouchedSinceNs.value_or(0)) {}

Walker::Outcome Walker::unlinkNonFolder(int dirFd, const char* name, std::uint64_t& bytes) {
  bytes = 0;
  Examined e;
  const bool count = mode_ == Mode::Measure || options_.countBytes || keeping_;
  if (count) {
    if (!examine(dirFd, name, e, keeping_)) {
      if (errno == ENOENT) return Outcome::Gone;
      // Its times unknown, it is not unlinked.
      if (keeping_) return Outcome::Failed;
    } else if (S_ISDIR(e.mode)) {
      return Outcome::Folder;
    } else if (e.id.mountRoot) {
      // A file mounted over the name: it stays (the unlink would fail).
      if (mode_ == Mode::Measure) {
        ++measure_.keptMounts;
        keepParent();
        return Outcome::Gone;
      }
      errno = EBUSY;
      return Outcome::Failed;
    } else if (keeps(e)) {
      return Outcome::Kept;
    }
  }
  if (mode_ == Mode::Measure) {
    if (e.links == 0) return Outcome::Failed;
    bytes = spaceOf(e);
    return Outcome::Removed;
  }
  if (unlinkat(dirFd, name, 0) == 0) {
    if (count && e.links != 0) bytes = spaceOf(e);
    return Outcome::Removed;
  }
  if (errno == ENOENT) return Outcome::Gone;
  if (errno == EISDIR) return Outcome::Folder;
  return Outcome::Failed;
}

// Takes one listed entry that is not known to be a folder; sets folder when
// it turns out to be one. False when the callback asked to stop.
bool Walker::takeNonFolder(int dirFd, const char* name, unsigned char type, std::size_t baseLen,
                           bool& folder) {
  folder = type == DT_DIR;
  if (folder) return true;
  // Also for DT_UNKNOWN: the unlink (or the space count's statx) tells a
  // folder, so a file costs no extra call.
  std::uint64_t bytes = 0;
  switch (unlinkNonFolder(dirFd, name, bytes)) {
    case Outcome::Removed:
      setPath(baseLen, name);
      return report(baseLen, bytes);
    case Outcome::Gone:
      break;
    case Outcome::Folder:
      folder = true;
      break;
    case Outcome::Kept:
      keepItem(baseLen);
      break;
    case Outcome::Failed: {
      const int err = errno;
      setPath(baseLen, name);
      fail(err, baseLen);
      break;
    }
  }
  return true;
}

bool Walker::inodeOrderHelps(int fd, const MountIdentity& id) {
  if (mode_ == Mode::Measure) return false;
  if (!sortKnown_ || !id.hasMount || sortMount_ != id.mount) {
    sortHelps_ = vfhost::inodeOrderHelps(fd);
    sortMount_ = id.mount;
    sortKnown_ = id.hasMount;
  }
  return sortHelps_;
}

bool Walker::waitForDescriptor(int& waits) {
  if (starved_ || waits >= kDescriptorWaits) {
    starved_ = true;
    return false;
  }
  ++waits;
  const int err = errno;
  struct timespec pause = {0, kDescriptorWaitNs};
  (void)nanosleep(&pause, nullptr);
  errno = err;
  return true;
}

UniqueFd Walker::openFolder(int dirFd, const MountIdentity& dirId, const char* name) {
  for (int waits = 0;;) {
    UniqueFd fd(openat(dirFd, name, kFolderFlags));
    if (fd) {
      starved_ = false;
      return fd;
    }
    if (errno == EACCES && mode_ == Mode::Remove) return openClosed(dirFd, dirId, name);
    if (errno != EMFILE && errno != ENFILE) return fd;
    // Out of descriptors: give up the shallowest open ancestor, never the
    // folder we are reading from; with none left to give up, wait a little
    // for another thread's to come back.
    if (lowestOpen_ + 1 >= stack_.size()) {
      if (waitForDescriptor(waits)) continue;
      return fd;
    }
    stack_[lowestOpen_].fd.reset();
    ++lowestOpen_;
  }
}

// A folder that cannot be read: looked at through a descriptor that names
// the object itself (O_PATH, no link followed). A mount point is left as it
// is (EBUSY); a folder of our own is given rwx for its owner and reopened
// through that same descriptor, never through a path.
UniqueFd Walker::openClosed(int dirFd, const MountIdentity& dirId, const char* name) {
  UniqueFd fd;
  const UniqueFd handle(openat(dirFd, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!handle) return fd;  // ELOOP, ENOTDIR: swapped for something else, a non-folder
  Examined e;
  int err = EACCES;
  if (!examine(handle.get(), "", e)) {
    err = errno;
  } else if (isOtherMount(dirId, e.id)) {
    err = EBUSY;
  } else if (options_.openUp && e.uid == euid_) {
    if (changeModeOf(handle.get(), (e.mode & 07777) | S_IRWXU).ok()) {
      fd.reset(openat(handle.get(), ".", kFolderFlags));
      if (!fd) err = errno;
    }
  }
  if (!fd) errno = err;
  return fd;
}

// The subfolders are entered once the listing is done: one listing, and its
// buffer and window room, serves every level. Measuring, the entries are
// counted instead. Where inode order helps (never measuring), a large
// folder comes a window at a time in inode order (host/files/folder_listing.h).
void Walker::readEntries(int fd, const MountIdentity& id, std::size_t baseLen) {
  ListingOptions how;
  how.readsGivenDescriptor = true;
  how.inodeOrderHelps = inodeOrderHelps(fd, id) ? 1 : 0;
  if (options_.inodeOrderWindow != 0) how.windowNames = options_.inodeOrderWindow;
  // No buffer: the folder's own removal then fails and is counted.
  if (!listing_.start(fd, how)) return;
  bool folder = false;
  bool failed = false;
  ListedEntry entry;
  for (;;) {
    const bool more = listing_.next(entry);
    if (!failed && listing_.error() != 0) {
      // A window that found no room ends the walk as any allocation does
      // (removeGuarded); a read that failed is counted once, and what was
      // read before it is still taken.
      if (listing_.error() == ENOMEM) throw std::bad_alloc();
      failed = true;
      fail(listing_.error(), baseLen);
    }
    if (!more) break;
    const char* name = entry.name.data();  // NUL-terminated in the listing
    if (!takeNonFolder(fd, name, entry.type, baseLen, folder)) return;
    if (folder) names_.append(name, entry.name.size() + 1);
  }
}

// Opens the folder nameAt inside dirFd and pushes it, or deals with what
// stands there instead: a link or file is unlinked, a mount point is left.
void Walker::enter(int dirFd, const MountIdentity& dirId, std::size_t nameAt, std::size_t baseLen) {
  for (int tries = 0; tries < kTypeFlipTries; ++tries) {
    const char* name = nameText(nameAt);
    if (nameAt != kNoName) setPath(baseLen, name);
    UniqueFd fd = openFolder(dirFd, dirId, name);
    if (!fd) {
      const int err = errno;
      if (err == ENOENT) {
        path_.resize(baseLen);
        return;
      }
      if (err == EBUSY) {
        fail(EBUSY, baseLen);  // a closed mount point: nothing of it is touched
        return;
      }
      if (err == ELOOP || err == ENOTDIR) {
        std::uint64_t bytes = 0;
        Outcome o = unlinkNonFolder(dirFd, name, bytes);
        if (o == Outcome::Folder) continue;  // swapped back to a folder
        if (o == Outcome::Removed) {
          report(baseLen, bytes);
        } else if (o == Outcome::Kept) {
          keepItem(baseLen);
        } else if (o == Outcome::Failed) {
          fail(errno, baseLen);
        } else {
          path_.resize(baseLen);
        }
        return;
      }
      if (err == EMFILE || err == ENFILE) {
        // No descriptor left: a non-folder still goes without one (measuring,
        // a folder then counts as unreadable).
        std::uint64_t bytes = 0;
        const Outcome o = unlinkNonFolder(dirFd, name, bytes);
        if (o == Outcome::Removed) {
          report(baseLen, bytes);
          return;
        }
        if (o == Outcome::Gone) {
          path_.resize(baseLen);
          return;
        }
        if (o == Outcome::Kept) {
          keepItem(baseLen);
          return;
        }
        if (mode_ == Mode::Remove || o == Outcome::Failed) {
          fail(o == Outcome::Folder ? err : errno, baseLen);
          return;
        }
      }
      if (mode_ == Mode::Measure) {
        // Unreadable: the folder itself is all that can be told.
        Examined e;
        if (!examine(dirFd, name, e)) {
          path_.resize(baseLen);
        } else if (isOtherMount(dirId, e.id)) {
          ++measure_.keptMounts;
          keepParent();
          path_.resize(baseLen);
        } else {
          ++measure_.unreadable;
          report(baseLen, e.bytes);
        }
        return;
      }
      // Unreadable: it can still go if it is empty.
      if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0) {
        report(baseLen, 0);
      } else if (errno != ENOENT) {
        fail(err, baseLen);
      } else {
        path_.resize(baseLen);
      }
      return;
    }
    Examined e;
    if (!examine(fd.get(), "", e, keeping_)) {
      fail(errno, baseLen);
      return;
    }
    if (isOtherMount(dirId, e.id)) {
      if (mode_ == Mode::Measure) {
        ++measure_.keptMounts;
        keepParent();
        path_.resize(baseLen);
      } else {
        fail(EBUSY, baseLen);
      }
      return;
    }
    if (mode_ == Mode::Remove && options_.openUp && e.uid == euid_ &&
        (e.mode & S_IRWXU) != S_IRWXU) {
      // Ours, but closed to us: listing or unlinking inside would fail.
      (void)fchmod(fd.get(), (e.mode & 07777) | S_IRWXU);
    }
    if (!stack_.empty() && stack_.size() + 1 - lowestOpen_ > openLimit_) {
      stack_[lowestOpen_].fd.reset();
      ++lowestOpen_;
    }
    Frame f;
    f.fd = std::move(fd);
    f.id = e.id;
    f.bytes = mode_ == Mode::Measure || options_.countBytes ? e.bytes : 0;
    f.nameAt = nameAt;
    f.young = keeps(e);
    f.namesBase = f.pending = f.pendingEnd = names_.size();
    f.pathLen = path_.size();
    stack_.push_back(std::move(f));
    return;
  }
  fail(ELOOP, baseLen);
}

RemoveResult Walker::run(const std::string& given) {
  const std::string path = withoutTrailingSlashes(given);
  if (path.empty()) return result_;
  const std::size_t slash = path.rfind('/');
  std::string parent;
  if (slash == std::string::npos) {
    parent = ".";
    topName_ = path;
  } else {
    parent = slash == 0 ? "/" : path.substr(0, slash);
    topName_ = path.substr(slash + 1);
  }
  path_ = path;
  // Never the root, nor a path that names a folder through "." or "..".
  if (topName_.empty() || topName_ == "." || topName_ == "..") {
    fail(EINVAL, path_.size());
    return result_;
  }

  // The only use of the path text: everything below is reached by descriptor.
  ownTopParent_.reset(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!ownTopParent_) {
    if (errno != ENOENT && errno != ENOTDIR) fail(errno, path_.size());
    return result_;
  }
  topParent_ = ownTopParent_.get();
  walkFromTop();
  return result_;
}

RemoveResult Walker::runAt(int dirFd, const std::string& name, const std::string& displayPath) {
  path_ = displayPath;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    fail(EINVAL, path_.size());
    return result_;
  }
  topName_ = name;
  // The caller's own: the walk gives up only descriptors it opened, so no
  // copy is spent on it (under a tight limit each one counts).
  topParent_ = dirFd;
  walkFromTop();
  return result_;
}

void Walker::walkFromTop() {
  Examined top;
  if (!examine(topParent_, "", top)) {
    fail(errno, path_.size());
    return;
  }
  topParentId_ = top.id;
  enter(topParent_, topParentId_, kNoName, path_.size());
  walkStack();
}

void Walker::walkStack() {
  while (!stack_.empty() && !result_.stopped) {
    const std::size_t i = stack_.size() - 1;
    if (!stack_[i].listed) {
      stack_[i].listed = true;
      readEntries(stack_[i].fd.get(), stack_[i].id, stack_[i].pathLen);
      stack_[i].pendingEnd = names_.size();
      continue;
    }
    if (stack_[i].pending < stack_[i].pendingEnd) {
      const std::size_t at = stack_[i].pending;
      stack_[i].pending += std::strlen(names_.data() + at) + 1;
      MountIdentity id = stack_[i].id;
      enter(stack_[i].fd.get(), id, at, stack_[i].pathLen);
      continue;
    }
    // Emptied as far as it goes: remove the folder from its parent, reopening
    // the parent through ".." when its descriptor was given up.
    if (i > 0 && !stack_[i - 1].fd) {
      UniqueFd up;
      for (int waits = 0;;) {
        up.reset(openat(stack_[i].fd.get(), "..", kFolderFlags));
        if (up || (errno != EMFILE && errno != ENFILE) || !waitForDescriptor(waits)) break;
      }
      const int err = up ? ESTALE : errno;
      if (up) starved_ = false;
      Examined e;
      if (!up || !examine(up.get(), "", e) || !sameFolder(e.id, stack_[i - 1].id)) {
        // Moved during the walk (or no descriptor to climb with): this
        // folder and every closed ancestor are out of reach; going on by
        // name could remove the wrong things.
        result_.failed += stack_.size();
        if (result_.firstError == 0) {
          result_.firstError = err;
          result_.firstFailedPath = path_;
        }
        break;
      }
      stack_[i - 1].fd = std::move(up);
      lowestOpen_ = i - 1;
    }
    Frame f = std::move(stack_[i]);
    stack_.pop_back();
    f.fd.reset();
    const std::size_t parentLen = stack_.empty() ? 0 : stack_.back().pathLen;
    path_.resize(f.pathLen);
    if (f.young) {
      keepItem(parentLen);
    } else if (mode_ == Mode::Measure) {
      if (f.keeps) {
        keepParent();
        path_.resize(parentLen);
      } else {
        report(parentLen, f.bytes);
      }
    } else {
      const char* name = nameText(f.nameAt);
      if (unlinkat(parentFdOf(i), name, AT_REMOVEDIR) == 0) {
        report(parentLen, f.bytes);
      } else if (errno == ENOENT) {
        path_.resize(parentLen);
      } else if (f.keeps && (errno == ENOTEMPTY || errno == EEXIST)) {
        keepItem(parentLen);  // not empty because of what it keeps
      } else {
        fail(errno, parentLen);
      }
    }
    names_.resize(f.namesBase);
    if (lowestOpen_ > stack_.size()) lowestOpen_ = stack_.size();
  }
}

UniqueFd Walker::openEntry(int parentFd, const MountIdentity& parentId, const std::string& name,
                      const std::string& displayPath, MountIdentity& id, std::uint64_t& bytes, bool& young) {
  path_ = displayPath;
  topName_ = name;
  // Unlinked first: a file (the common entry) then costs one call, and the
  // unlink (or the space count's statx) tells a folder.
  std::uint64_t freed = 0;
  switch (unlinkNonFolder(parentFd, name.c_str(), freed)) {
    case Outcome::Removed:
      report(path_.size(), freed);
      return {};
    case Outcome::Gone:
      return {};
    case Outcome::Kept:
      keepItem(path_.size());
      return {};
    case Outcome::Failed:
      fail(errno, path_.size());
      return {};
    case Outcome::Folder:
      break;
  }
  enter(parentFd, parentId, kNoName, path_.size());
  if (stack_.empty()) return {};
  UniqueFd fd = std::move(stack_.back().fd);
  id = stack_.back().id;
  bytes = stack_.back().bytes;
  young = stack_.back().young;
  stack_.clear();
  names_.clear();
  lowestOpen_ = 0;
  return fd;
}

void Walker::takeName(int fd, const MountIdentity& id, const std::string& name,
                      const std::string& displayPath) {
  path_ = displayPath;
  const std::size_t baseLen = path_.size();
  bool folder = false;
  if (!takeNonFolder(fd, name.c_str(), DT_UNKNOWN, baseLen, folder) || !folder) return;
  removeBelow(fd, id, name, displayPath + "/" + name);
}

void Walker::removeBelow(int fd, const MountIdentity& id, const std::string& name,
                         const std::string& displayPath) {
  path_ = displayPath;
  topName_ = name;
  topParent_ = fd;  // the caller's
  topParentId_ = id;
  enter(topParent_, topParentId_, kNoName, path_.size());
  walkStack();
  stack_.clear();  // frames are left when stopped or the climb back failed
  names_.clear();
  lowestOpen_ = 0;
  topParent_ = -1;
}

void Walker::removeEmptied(int parentFd, const std::string& name, const std::string& displayPath,
                           std::uint64_t bytes, bool keeps, bool young) {
  path_ = displayPath;
  if (young) {
    keepItem(path_.size());
  } else if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0) {
    report(path_.size(), bytes);
  } else if (errno == ENOENT) {
    return;
  } else if (keeps && (errno == ENOTEMPTY || errno == EEXIST)) {
    keepItem(path_.size());
  } else {
    fail(errno, path_.size());
  }
}

}  // namespace detail

namespace {
// Leave most descriptors to the rest of the process (and to removals on
// other threads); deeper folders are reached again through "..".
std::size_t soleWalkerLimit() {
  return std::clamp<std::size_t>(detail::openFileLimit() / 16, 4, 64);
}
}  // namespace

using detail::Mode;
using detail::Walker;

namespace {
// Out of memory (or anything thrown) ends the walk where it is: what went is
// counted, and so is one failure (ENOMEM) for the rest, which stays.
template <class Run>
RemoveResult removeGuarded(Walker& walker, const std::string& path, Run run) noexcept {
  try {
    return run();
  } catch (...) {
    RemoveResult r = walker.takeResult();
    ++r.failed;
    if (r.firstError == 0) {
      r.firstError = ENOMEM;
      try {
        r.firstFailedPath = path;
      } catch (...) {
        // Left empty: there is no memory for it.
      }
    }
    return r;
  }
}
}  // namespace

RemoveResult removeTree(const std::string& path, const RemoveOptions& options) {
  Walker walker(Mode::Remove, options, soleWalkerLimit());
  return removeGuarded(walker, path, [&] { return walker.run(path); });
}

RemoveResult removeTreeAt(int dirFd, const std::string& name, const std::string& displayPath,
                          const RemoveOptions& options) {
  Walker walker(Mode::Remove, options, soleWalkerLimit());
  return removeGuarded(walker, displayPath, [&] { return walker.runAt(dirFd, name, displayPath); });
}

MeasureResult measureTreeAt(int dirFd, const std::string& name, LinkLedger* links,
                            std::optional<std::int64_t> keepTouchedSinceNs) {
  RemoveOptions options;
  options.links = links;
  options.keepTouchedSinceNs = keepTouchedSinceNs;
  Walker walker(Mode::Measure, options, soleWalkerLimit());
  (void)walker.runAt(dirFd, name, name);
  return walker.measured();
}

}  // namespace vfhost
