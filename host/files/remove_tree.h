// SPDX-License-Identifier: MIT
#pragma once

// Recursive removal and measurement of a file system tree, on descriptors.
// Failure rule: nothing here throws or aborts; what cannot be removed (or
// examined) stays, is counted in the result, and the walk goes on with the
// rest.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "host/base/export.h"

namespace vfhost {

// The status callback of a recursive removal: called after each removed file,
// link or folder with the removal's state (the RemoveOptions it was started
// with), the removed item's full path and the context value; the removal goes
// on while it answers 0.
using RemoveStatusCallback = int (*)(void* state, const char* path, void* context);

// The names seen of files that have more than one: a file's space is counted
// once, at the sighting of the last of its names. Share one ledger between
// walks whose names should add up (the entries of one run). Any thread.
class VF_EXPORT LinkLedger {
 public:
  // Notes one name of the file (dev, ino), which had links names when it was
  // examined; true when every one of them has now been noted.
  [[nodiscard]] bool lastName(dev_t dev, ino_t ino, std::uint64_t links);

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 31 +
                                        static_cast<std::uint64_t>(k.dev));
    }
  };
  struct Seen {
    std::uint64_t links = 0;
    std::uint64_t seen = 0;
  };
  std::mutex mutex_;
  std::unordered_map<Key, Seen, KeyHash> seen_;
};

// The time RemoveOptions::keepTouchedSinceNs judges an item by, in
// nanoseconds since the epoch: a folder's modification time (its access
// time moves whenever it is listed, by this cleanup too), else the later of
// its access and modification times. Any thread.
[[nodiscard]] inline std::int64_t touchedNsOf(bool folder, std::int64_t accessNs, std::int64_t modifyNs) {
  return folder || modifyNs > accessNs ? modifyNs : accessNs;
}

struct RemoveOptions {
  RemoveStatusCallback callback = nullptr;
  void* context = nullptr;
  // Count the allocated space of what goes (RemoveResult::bytesFreed); off,
  // files are unlinked without being examined first.
  bool countBytes = true;
  // A folder of the process's own user that it may not read, write or
  // search is given the owner's rwx on its descriptor, so that its contents
  // can go (what the owner could do by hand); what another user owns, and a
  // mount point (checked first, on the same descriptor), is never changed.
  bool openUp = true;
  // Shared across removals whose hard links should be matched; null: one of
  // the removal's own.
  LinkLedger* links = nullptr;
  // Where inode order helps, a folder's names are held and sorted this many
  // at a time at most (host/files/folder_listing.h); the default but for tests.
  std::size_t inodeOrderWindow = 0;  // 0: kInodeOrderWindow
  // Set (nanoseconds since the epoch): what was touched since then stays.
  // A file or link is judged by the later of its access and modification
  // times, a folder by its modification time alone (every listing, ours
  // too, may set a folder's access time). A folder that keeps something
  // stays too, and so does every folder above it, each counted kept
  // (RemoveResult::kept), not failed. Each item is judged on the statx that
  // the removal takes of it anyway, on the descriptor it acts on; a folder
  // on the one taken as it is entered, before anything inside it goes.
  std::optional<std::int64_t> keepTouchedSinceNs = std::nullopt;
};

struct RemoveResult {
  std::uint64_t removed = 0;     // items removed (the callback's calls)
  std::uint64_t failed = 0;      // items that could not be removed
  std::uint64_t bytesFreed = 0;  // allocated space of what went (a file with several names: at its last)
  std::uint64_t kept = 0;        // items left by RemoveOptions::keepTouchedSinceNs
  int firstError = 0;            // the errno of the first failure; 0 when none
  std::string firstFailedPath;   // where it happened (the display path's form)
  bool stopped = false;          // the callback answered non-zero
  [[nodiscard]] bool complete() const { return failed == 0 && !stopped; }

  // Adds another removal's counts; the first failure seen stays the first.
  // The first failure's path is moved, so that adding a temporary (a
  // removal's own result) allocates nothing where memory may have run out.
  RemoveResult& operator+=(RemoveResult other) noexcept {
    removed += other.removed;
    failed += other.failed;
    bytesFreed += other.bytesFreed;
    kept += other.kept;
    if (firstError == 0 && other.firstError != 0) {
      firstError = other.firstError;
      firstFailedPath = std::move(other.firstFailedPath);
    }
    stopped = stopped || other.stopped;
    return *this;
  }
};

// Removes the item at path: a file, a symbolic link (never what it leads
// to), or a folder with everything inside it and then itself. Works on file
// descriptors, never follows a link (also one swapped in while it runs),
// never opens up, enters or removes a mount point, copes with any depth,
// also beyond the open-file limit (two free descriptors are enough; with
// fewer, what stays is counted). A path that is already gone counts as
// removed nothing.
// Any thread.
[[nodiscard]] VF_EXPORT RemoveResult removeTree(const std::string& path, const RemoveOptions& options = {});

// As removeTree, for the entry name (one component, not "." or "..") inside
// the open folder dirFd: nothing on the way to dirFd is looked up again, so a
// folder swapped for a link above it after it was opened changes nothing.
// displayPath is what the callback is given for the entry itself (the paths
// below it are built on it); dirFd stays the caller's. Any thread, also
// several at once on different entries.
[[nodiscard]] VF_EXPORT RemoveResult removeTreeAt(int dirFd, const std::string& name,
                                                  const std::string& displayPath,
                                                  const RemoveOptions& options = {});

struct MeasureResult {
  std::uint64_t items = 0;       // what a removal would take: files, links, folders, the entry too
  std::uint64_t bytes = 0;       // their allocated space (several names: see measureTreeAt)
  std::uint64_t keptMounts = 0;  // mount points met; they, and the folders holding them, stay
  std::uint64_t unreadable = 0;  // folders that could not be listed (counted as items, contents not)
};

// What removeTreeAt(dirFd, name, ...) would take, found by the same walk
// without removing or changing anything: any depth, never entering a mount
// point (neither it nor a folder above it inside the entry is counted),
// never following a link. A file with several names adds its space only once
// all of its names have been seen: within this call, or within every call
// sharing links. A missing entry measures nothing. With keepTouchedSinceNs,
// what a removal with that option keeps is not counted (nor are the folders
// it keeps). Any thread.
[[nodiscard]] VF_EXPORT MeasureResult measureTreeAt(int dirFd, const std::string& name,
                                                    LinkLedger* links = nullptr,
                                                    std::optional<std::int64_t> keepTouchedSinceNs = std::nullopt);

}  // namespace vfhost
