#include "host/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/mount_identity.h"

namespace vfhost {
namespace {

// O_NOFOLLOW with O_DIRECTORY: a link (also one swapped in after the entry
// was listed) fails with ELOOP or ENOTDIR instead of leading anywhere.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kReadBufferSize = 32 * 1024;
// An entry that keeps flipping between folder and non-folder under us is
// given up after this many tries.
constexpr int kTypeFlipTries = 4;
constexpr std::size_t kNoName = static_cast<std::size_t>(-1);

using Identity = MountIdentity;

bool identify(int fd, Identity& id) { return identifyAt(fd, "", id); }

bool sameFolder(const Identity& a, const Identity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.hasMount == b.hasMount && a.mount == b.mount;
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class Remover {
 public:
  explicit Remover(const RemoveOptions& options) : options_(options) {
    wantPaths_ = options.callback != nullptr;
    struct rlimit rl;
    std::size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      limit = static_cast<std::size_t>(rl.rlim_cur);
    }
    // Leave most descriptors to the rest of the process (and to removals on
    // other threads); deeper folders are reached again through "..".
    openLimit_ = std::clamp<std::size_t>(limit / 16, 4, 64);
  }

  ~Remover() {
    for (Frame& f : stack_) closeFd(f.fd);
    closeFd(topParent_);
  }

  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  RemoveResult run(const std::string& given);
  RemoveResult runAt(int dirFd, const std::string& name, const std::string& displayPath);
  RemoveResult walkFromTop();

 private:
  struct Frame {
    int fd = -1;  // -1 once closed to spare descriptors
    Identity id;
    std::size_t nameAt = kNoName;  // this folder's name in names_ (kNoName: the top)
    std::size_t namesBase = 0;     // where this folder's pending subfolder names start
    std::size_t pending = 0;       // next pending subfolder name
    std::size_t pendingEnd = 0;
    std::size_t pathLen = 0;
    bool listed = false;
  };

  enum class Outcome { Removed, Gone, Folder, Failed };

  const char* nameText(std::size_t at) const {
    return at == kNoName ? topName_.c_str() : names_.data() + at;
  }
  int parentFdOf(std::size_t i) const { return i == 0 ? topParent_ : stack_[i - 1].fd; }

  bool report(std::size_t pathLen) {
    ++result_.removed;
    if (options_.callback != nullptr) {
      void* state = const_cast<RemoveOptions*>(&options_);
      if (options_.callback(state, path_.c_str(), options_.context) != 0) {
        result_.stopped = true;
      }
    }
    if (wantPaths_) path_.resize(pathLen);
    return !result_.stopped;
  }

  void setPath(std::size_t baseLen, const char* name) {
    if (!wantPaths_) return;
    path_.resize(baseLen);
    path_ += '/';
    path_ += name;
  }

  Outcome unlinkNonFolder(int dirFd, const char* name) {
    if (unlinkat(dirFd, name, 0) == 0) return Outcome::Removed;
    if (errno == ENOENT) return Outcome::Gone;
    if (errno == EISDIR) return Outcome::Folder;
    return Outcome::Failed;
  }

  int openFolder(int dirFd, const char* name) {
    for (;;) {
      int fd = openat(dirFd, name, kFolderFlags);
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
      // Out of descriptors: give up the shallowest open ancestor, never the
      // folder we are reading from.
      if (lowestOpen_ + 1 >= stack_.size()) return -1;
      closeFd(stack_[lowestOpen_].fd);
      ++lowestOpen_;
    }
  }

  void readEntries(std::size_t i);
  void enter(int dirFd, const Identity& dirId, std::size_t nameAt, std::size_t baseLen);

  const RemoveOptions& options_;
  RemoveResult result_;
  bool wantPaths_ = false;
  std::size_t openLimit_ = 64;
  std::string path_;
  std::string topName_;
  std::string names_;  // NUL-terminated pending subfolder names, one run per frame
  std::vector<Frame> stack_;
  std::size_t lowestOpen_ = 0;  // frames from here to the top have open descriptors
  std::unique_ptr<char[]> buffer_;
  int topParent_ = -1;
  Identity topParentId_;
};

// Removes every non-folder entry of the top frame's folder as it is listed and
// queues the subfolders, which are entered once the listing is done: one
// reusable buffer serves every level.
void Remover::readEntries(std::size_t i) {
  stack_[i].listed = true;
  const int fd = stack_[i].fd;
  const std::size_t baseLen = stack_[i].pathLen;
  if (!buffer_) buffer_.reset(new (std::nothrow) char[kReadBufferSize]);
  if (!buffer_) return;  // the folder's own removal then fails and is counted
  for (;;) {
    ssize_t n = getdents64(fd, buffer_.get(), kReadBufferSize);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer_.get() + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (isDotOrDotDot(name)) continue;
      bool folder = d->d_type == DT_DIR;
      if (!folder) {
        // Also for DT_UNKNOWN: the unlink itself tells a folder (EISDIR), so
        // a file costs no extra call.
        switch (unlinkNonFolder(fd, name)) {
          case Outcome::Removed:
            setPath(baseLen, name);
            if (!report(baseLen)) return;
            break;
          case Outcome::Gone:
            break;
          case Outcome::Folder:
            folder = true;
            break;
          case Outcome::Failed:
            ++result_.failed;
            break;
        }
      }
      if (folder) names_.append(name, std::strlen(name) + 1);
    }
  }
  stack_[i].pendingEnd = names_.size();
}

// Opens the folder nameAt inside dirFd and pushes it, or deals with what
// stands there instead: a link or file is unlinked, a mount point is left.
void Remover::enter(int dirFd, const Identity& dirId, std::size_t nameAt, std::size_t baseLen) {
  for (int tries = 0; tries < kTypeFlipTries; ++tries) {
    const char* name = nameText(nameAt);
    int fd = openFolder(dirFd, name);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return;
      if (err == ELOOP || err == ENOTDIR) {
        Outcome o = unlinkNonFolder(dirFd, name);
        if (o == Outcome::Folder) continue;  // swapped back to a folder
        if (o == Outcome::Removed) {
          if (nameAt != kNoName) setPath(baseLen, name);
          report(baseLen);
        } else if (o == Outcome::Failed) {
          ++result_.failed;
        }
        return;
      }
      // Unreadable (or no descriptor left): it can still go if it is empty.
      if (err != EMFILE && err != ENFILE && unlinkat(dirFd, name, AT_REMOVEDIR) == 0) {
        if (nameAt != kNoName) setPath(baseLen, name);
        report(baseLen);
      } else if (errno != ENOENT) {
        ++result_.failed;
      }
      return;
    }
    Identity id;
    if (!identify(fd, id) || isOtherMount(dirId, id)) {
      ::close(fd);
      ++result_.failed;
      return;
    }
    if (!stack_.empty() && stack_.size() + 1 - lowestOpen_ > openLimit_) {
      closeFd(stack_[lowestOpen_].fd);
      ++lowestOpen_;
    }
    Frame f;
    f.fd = fd;
    f.id = id;
    f.nameAt = nameAt;
    f.namesBase = f.pending = f.pendingEnd = names_.size();
    if (nameAt != kNoName) setPath(baseLen, name);
    f.pathLen = wantPaths_ ? path_.size() : 0;
    stack_.push_back(f);
    return;
  }
  ++result_.failed;
}

RemoveResult Remover::run(const std::string& given) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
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
  // Never the root, nor a path that names a folder through "." or "..".
  if (topName_.empty() || topName_ == "." || topName_ == "..") {
    result_.failed = 1;
    return result_;
  }
  if (wantPaths_) path_ = path;

  // The only use of the path text: everything below is reached by descriptor.
  topParent_ = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (topParent_ < 0) {
    if (errno != ENOENT && errno != ENOTDIR) result_.failed = 1;
    return result_;
  }
  return walkFromTop();
}

RemoveResult Remover::runAt(int dirFd, const std::string& name, const std::string& displayPath) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    result_.failed = 1;
    return result_;
  }
  topName_ = name;
  if (wantPaths_) path_ = displayPath;
  // Our own descriptor, so that the caller's stays untouched whatever the
  // walk closes.
  topParent_ = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (topParent_ < 0) {
    result_.failed = 1;
    return result_;
  }
  return walkFromTop();
}

RemoveResult Remover::walkFromTop() {
  if (!identify(topParent_, topParentId_)) {
    result_.failed = 1;
    return result_;
  }
  enter(topParent_, topParentId_, kNoName, path_.size());

  while (!stack_.empty() && !result_.stopped) {
    const std::size_t i = stack_.size() - 1;
    if (!stack_[i].listed) {
      readEntries(i);
      continue;
    }
    if (stack_[i].pending < stack_[i].pendingEnd) {
      const std::size_t at = stack_[i].pending;
      stack_[i].pending += std::strlen(names_.data() + at) + 1;
      Identity id = stack_[i].id;
      enter(stack_[i].fd, id, at, stack_[i].pathLen);
      continue;
    }
    // Emptied as far as it goes: remove the folder from its parent, reopening
    // the parent through ".." when its descriptor was given up.
    if (i > 0 && stack_[i - 1].fd < 0) {
      int up = openat(stack_[i].fd, "..", kFolderFlags);
      Identity id;
      if (up < 0 || !identify(up, id) || !sameFolder(id, stack_[i - 1].id)) {
        // Moved during the walk: this folder and every closed ancestor are
        // out of reach; going on by name could remove the wrong things.
        if (up >= 0) ::close(up);
        result_.failed += stack_.size();
        break;
      }
      stack_[i - 1].fd = up;
      lowestOpen_ = i - 1;
    }
    Frame f = stack_[i];
    stack_.pop_back();
    ::close(f.fd);
    const char* name = nameText(f.nameAt);
    const int parentFd = parentFdOf(i);
    if (unlinkat(parentFd, name, AT_REMOVEDIR) == 0) {
      report(f.pathLen);
    } else if (errno != ENOENT) {
      ++result_.failed;
    }
    names_.resize(f.namesBase);
    if (lowestOpen_ > stack_.size()) lowestOpen_ = stack_.size();
    if (wantPaths_ && !stack_.empty()) path_.resize(stack_.back().pathLen);
  }
  return result_;
}

}  // namespace

RemoveResult removeTree(const std::string& path, const RemoveOptions& options) {
  Remover remover(options);
  return remover.run(path);
}

RemoveResult removeTreeAt(int dirFd, const std::string& name, const std::string& displayPath,
                          const RemoveOptions& options) {
  Remover remover(options);
  return remover.runAt(dirFd, name, displayPath);
}

}  // namespace vfhost
