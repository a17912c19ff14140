#pragma once

#include <cstdint>
#include <string>

#include "host/export.h"

namespace vfhost {

// The status callback of a recursive removal: called after each removed file,
// link or folder with the removal's state (the RemoveOptions it was started
// with), the removed item's full path and the context value; the removal goes
// on while it answers 0.
using RemoveStatusCallback = int (*)(void* state, const char* path, void* context);

struct RemoveOptions {
  RemoveStatusCallback callback = nullptr;
  void* context = nullptr;
};

struct RemoveResult {
  std::uint64_t removed = 0;     // items removed (the callback's calls)
  std::uint64_t failed = 0;      // items that could not be removed
  std::uint64_t bytesFreed = 0;  // allocated space of what went (a file with several names: at its last)
  int firstError = 0;            // the errno of the first failure; 0 when none
  std::string firstFailedPath;   // where it happened (the display path's form)
  bool stopped = false;          // the callback answered non-zero
  bool complete() const { return failed == 0 && !stopped; }

  // Adds another removal's counts; the first failure seen stays the first.
  RemoveResult& operator+=(const RemoveResult& other) {
    removed += other.removed;
    failed += other.failed;
    bytesFreed += other.bytesFreed;
    if (firstError == 0 && other.firstError != 0) {
      firstError = other.firstError;
      firstFailedPath = other.firstFailedPath;
    }
    stopped = stopped || other.stopped;
    return *this;
  }
};

// Removes the item at path: a file, a symbolic link (never what it leads
// to), or a folder with everything inside it and then itself. Works on file
// descriptors, never follows a link (also one swapped in while it runs),
// never descends into a mount point, copes with any depth, also beyond the
// open-file limit. A path that is already gone counts as removed nothing.
VF_EXPORT RemoveResult removeTree(const std::string& path, const RemoveOptions& options = {});

// As removeTree, for the entry name (one component, not "." or "..") inside
// the open folder dirFd: nothing on the way to dirFd is looked up again, so a
// folder swapped for a link above it after it was opened changes nothing.
// displayPath is what the callback is given for the entry itself (the paths
// below it are built on it); dirFd stays the caller's. Any thread, also
// several at once on different entries.
VF_EXPORT RemoveResult removeTreeAt(int dirFd, const std::string& name, const std::string& displayPath,
                                    const RemoveOptions& options = {});

}  // namespace vfhost
