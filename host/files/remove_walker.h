// SPDX-License-Identifier: MIT
#pragma once

// The removal's descriptor walk, shared by removeTree, measureTreeAt and the
// parallel removal. Internal to host/. Failure rule: as host/files/remove_tree.h:
// nothing throws; what cannot be removed stays and is counted in the
// walker's result. A Walker belongs to one thread at a time.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/files/folder_listing.h"
#include "host/files/mount_identity.h"
#include "host/files/remove_tree.h"
#include "host/base/unique_fd.h"

namespace vfhost::detail {

// O_NOFOLLOW with O_DIRECTORY: a link (also one swapped in after the entry
// was listed) fails with ELOOP or ENOTDIR instead of leading anywhere.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// An entry that keeps flipping between folder and non-folder under us is
// given up after this many tries.
constexpr int kTypeFlipTries = 4;
constexpr std::size_t kNoName = static_cast<std::size_t>(-1);
// Out of descriptors with none of its own left to give up, a walker waits
// up to this many pauses for one to come back: another thread (a log
// line's socket, a sibling walker) may hold the last ones for a moment.
constexpr int kDescriptorWaits = 100;
constexpr long kDescriptorWaitNs = 1'000'000;
// What every step asks of statx; the times only under
// RemoveOptions::keepTouchedSinceNs (kTimesMask). tmpfs and ext4 answer
// every mask at one price (measured:
// bench/results/2027-01-04-byte-count-and-log-wakeups.md); a file system
// that fetches fields on demand need not.
constexpr unsigned kExamineMask =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_NLINK | STATX_BLOCKS | STATX_MNT_ID;
constexpr unsigned kTimesMask = STATX_ATIME | STATX_MTIME;

// One statx for everything a step needs: the mount check, the owner and mode
// for opening up, the links and blocks for the space count, and with times
// what RemoveOptions::keepTouchedSinceNs judges (else touchedNs stays 0).
struct Examined {
  MountIdentity id;
  mode_t mode = 0;
  uid_t uid = 0;
  std::uint64_t links = 0;
  std::uint64_t bytes = 0;
  std::int64_t touchedNs = 0;  // a folder's modification time; else the later of access and modification
};

[[nodiscard]] inline std::int64_t nanosecondsOf(const struct statx_timestamp& t) {
  return t.tv_sec * 1'000'000'000 + t.tv_nsec;
}

// The entry name of dirFd ("" for dirFd itself), never following a link.
// False (errno set) when it cannot be looked up.
[[nodiscard]] inline bool examine(int dirFd, const char* name, Examined& e, bool times = false) {
  struct statx sx;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dirFd, name, flags, kExamineMask | (times ? kTimesMask : 0), &sx) != 0) return false;
  e.id = mountIdentityOf(sx);
  e.mode = sx.stx_mode;
  e.uid = sx.stx_uid;
  e.links = sx.stx_nlink;
  e.bytes = static_cast<std::uint64_t>(sx.stx_blocks) * 512;
  e.touchedNs = times ? touchedNsOf(S_ISDIR(sx.stx_mode), nanosecondsOf(sx.stx_atime), nanosecondsOf(sx.stx_mtime))
                      : 0;
  return true;
}

[[nodiscard]] inline bool sameFolder(const MountIdentity& a, const MountIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.hasMount == b.hasMount && a.mount == b.mount;
}

enum class Mode { Remove, Measure };

class Walker {
 public:
  // openLimit: the folder descriptors this walker may hold at once (at
  // least 2: the folder it reads and the one it opens next; one more for a
  // moment while it gives up an ancestor).
  Walker(Mode mode, const RemoveOptions& options, std::size_t openLimit);
  ~Walker() = default;

  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // As removeTree and removeTreeAt (measuring: as measureTreeAt, whose
  // figures measured() then gives). Once per walker.
  [[nodiscard]] RemoveResult run(const std::string& given);
  [[nodiscard]] RemoveResult runAt(int dirFd, const std::string& name, const std::string& displayPath);
  [[nodiscard]] const MeasureResult& measured() const { return measure_; }

  // The steps of a removal split across threads; each works on descriptors
  // the caller holds and adds to this walker's result. Paths: displayPath is
  // the entry's own.
  //
  // Takes the entry name inside parentFd: a non-folder goes at once; a
  // folder is opened (and opened up), checked against parentId's mount and
  // returned with its identity and space, and whether the folder itself
  // stays for RemoveOptions::keepTouchedSinceNs (young). Empty when nothing
  // is left to do (gone, removed, kept, failed, a mount point).
  [[nodiscard]] UniqueFd openEntry(int parentFd, const MountIdentity& parentId, const std::string& name,
                const std::string& displayPath, MountIdentity& id, std::uint64_t& bytes, bool& young);
  // Removes the entry name of the open folder fd (displayPath: the folder's),
  // whatever it is.
  void takeName(int fd, const MountIdentity& id, const std::string& name, const std::string& displayPath);
  // Removes the entry name of fd, whatever it is (a folder with everything
  // in it), on this thread.
  void removeBelow(int fd, const MountIdentity& id, const std::string& name,
                   const std::string& displayPath);
  // Removes the emptied folder name of parentFd; young: it stays itself,
  // kept; keeps: something inside it was kept, so a folder that is not
  // empty counts as kept, not failed.
  void removeEmptied(int parentFd, const std::string& name, const std::string& displayPath,
                     std::uint64_t bytes, bool keeps = false, bool young = false);
  // True when, since the last call, a step kept an entry of the folder it
  // worked in (the entry itself, not something deeper), for the caller to
  // keep that folder in turn.
  [[nodiscard]] bool takeEntryKept() { return std::exchange(entryKept_, false); }
  [[nodiscard]] bool stopped() const { return result_.stopped; }
  [[nodiscard]] RemoveResult takeResult() { return std::exchange(result_, {}); }

 private:
  struct Frame {
    UniqueFd fd;  // empty once closed to spare descriptors
    MountIdentity id;
    std::uint64_t bytes = 0;       // the folder's own space
    std::size_t nameAt = kNoName;  // this folder's name in names_ (kNoName: the top)
    std::size_t namesBase = 0;     // where this folder's pending subfolder names start
    std::size_t pending = 0;       // next pending subfolder name
    std::size_t pendingEnd = 0;
    std::size_t pathLen = 0;
    bool listed = false;
    bool keeps = false;  // something inside stays (measuring: a mount point)
    bool young = false;  // it stays itself (keepTouchedSinceNs)
  };

  enum class Outcome { Removed, Gone, Folder, Kept, Failed };

  void walkFromTop();
  void walkStack();

  const char* nameText(std::size_t at) const {
    return at == kNoName ? topName_.c_str() : names_.data() + at;
  }
  int parentFdOf(std::size_t i) const { return i == 0 ? topParent_ : stack_[i - 1].fd.get(); }

  LinkLedger& ledger() {
    if (links_ == nullptr) {
      ownLinks_ = std::make_unique<LinkLedger>();
      links_ = ownLinks_.get();
    }
    return *links_;
  }

  // The space a name's going frees: a file with several names frees it with
  // its last one.
  std::uint64_t spaceOf(const Examined& e) {
    if (e.links <= 1 || S_ISDIR(e.mode)) return e.bytes;
    return ledger().lastName(e.id.dev, e.id.ino, e.links) ? e.bytes : 0;
  }

  // Counts one item gone (measuring: one that would go); the path is cut
  // back to pathLen afterwards.
  bool report(std::size_t pathLen, std::uint64_t bytes) {
    if (mode_ == Mode::Measure) {
      ++measure_.items;
      measure_.bytes += bytes;
      path_.resize(pathLen);
      return true;
    }
    ++result_.removed;
    result_.bytesFreed += bytes;
    if (options_.callback != nullptr) {
      void* state = const_cast<RemoveOptions*>(&options_);
      if (options_.callback(state, path_.c_str(), options_.context) != 0) {
        result_.stopped = true;
      }
    }
    path_.resize(pathLen);
    return !result_.stopped;
  }

  // Counts a failure at the current path, which is cut back to pathLen.
  void fail(int err, std::size_t pathLen) {
    ++result_.failed;
    if (result_.firstError == 0) {
      result_.firstError = err != 0 ? err : EIO;
      result_.firstFailedPath = path_;
    }
    path_.resize(pathLen);
  }

  void setPath(std::size_t baseLen, const char* name) {
    path_.resize(baseLen);
    path_ += '/';
    path_ += name;
  }

  [[nodiscard]] Outcome unlinkNonFolder(int dirFd, const char* name, std::uint64_t& bytes);
  [[nodiscard]] bool takeNonFolder(int dirFd, const char* name, unsigned char type,
                                   std::size_t baseLen, bool& folder);
  [[nodiscard]] bool inodeOrderHelps(int fd, const MountIdentity& id);
  // Opens the folder name of dirFd (whose identity is dirId); out of
  // descriptors, gives up open ancestors first. A folder that cannot be
  // read: see openClosed. Empty with errno set on failure.
  [[nodiscard]] UniqueFd openFolder(int dirFd, const MountIdentity& dirId, const char* name);
  // After EACCES, removing: EBUSY when the folder is a mount point (checked
  // before anything is changed), else opened up when it is ours and
  // options_.openUp allows, else EACCES.
  [[nodiscard]] UniqueFd openClosed(int dirFd, const MountIdentity& dirId, const char* name);
  // One pause of a wait for a descriptor (errno kept); false once waits
  // reached kDescriptorWaits, and from then on at once until an open
  // succeeds again, so that a process that truly has none left is not held
  // up at every folder.
  [[nodiscard]] bool waitForDescriptor(int& waits);
  // Lists the open folder fd (path: path_ up to baseLen): removes its
  // non-folders, or leaves a large folder's names for splitting, and appends
  // the subfolders' names to names_.
  void readEntries(int fd, const MountIdentity& id, std::size_t baseLen);
  void enter(int dirFd, const MountIdentity& dirId, std::size_t nameAt, std::size_t baseLen);
  // Something in the folder on top of the stack stays; with none, the
  // entry the step was given stays.
  void keepParent() {
    if (!stack_.empty()) {
      stack_.back().keeps = true;
    } else {
      entryKept_ = true;
    }
  }
  // An item left by the age rule; the path is cut back to pathLen.
  void keepItem(std::size_t pathLen) {
    if (mode_ == Mode::Remove) ++result_.kept;
    keepParent();
    path_.resize(pathLen);
  }
  [[nodiscard]] bool keeps(const Examined& e) const { return keeping_ && e.touchedNs >= keepSinceNs_; }

  const Mode mode_;
  const RemoveOptions& options_;
  LinkLedger* links_ = nullptr;
  std::unique_ptr<LinkLedger> ownLinks_;
  uid_t euid_ = 0;
  std::size_t openLimit_ = 64;
  bool keeping_ = false;  // keepTouchedSinceNs is set
  std::int64_t keepSinceNs_ = 0;
  bool entryKept_ = false;
  RemoveResult result_;
  MeasureResult measure_;
  std::string path_;
  std::string topName_;
  std::string names_;  // NUL-terminated pending subfolder names, one run per frame
  std::vector<Frame> stack_;
  std::size_t lowestOpen_ = 0;  // frames from here to the top have open descriptors
  FolderListing listing_;  // the folder being read, one level at a time
  std::uint64_t sortMount_ = 0;
  bool sortKnown_ = false;
  bool sortHelps_ = false;
  bool starved_ = false;       // a wait for a descriptor was in vain
  int topParent_ = -1;         // the top entry's folder: ownTopParent_'s or the caller's
  UniqueFd ownTopParent_;      // run()'s, opened from the path
  MountIdentity topParentId_;
};

// The process's soft open-file limit (1024 when it cannot be read). Any
// thread.
[[nodiscard]] std::size_t openFileLimit();

// The descriptor numbers below that limit not in use now, counted in
// /proc/self/fd; the limit itself when that cannot be read, 0 when no
// descriptor is left to read it with. A snapshot: other threads may take
// some meanwhile. Any thread.
[[nodiscard]] std::size_t freeDescriptors();

}  // namespace vfhost::detail
