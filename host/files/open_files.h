// SPDX-License-Identifier: MIT
#pragma once

// What the running processes of one user hold: the files and folders they
// have open and their working folders, read from /proc once, so that a
// cleanup can leave alone what a running program uses. Failure rule:
// nothing throws but allocation; a process that cannot be looked at (gone
// meanwhile, another user's, closed to us) is passed over and counted when
// it is the user's; a /proc that cannot be listed gives its errno and
// nothing held.
//
// It is a snapshot: a file opened after the scan is not in it. That is the
// race of any such look, and accepted: a program that opens a cache file
// after the scan opens it before its removal or after it, as it would
// around any other cleaner's; what it loses is what the first-login run
// removes anyway, and the entries it had open when the run began stay.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "host/base/export.h"

namespace vfhost {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 31 + static_cast<std::uint64_t>(id.dev));
  }
};

struct HeldOpen {
  int error = 0;                 // the errno of listing /proc; 0: the scan was made
  std::size_t unreadable = 0;    // processes of the user whose descriptors or folder could not be read
  // Every file and folder a process of the user holds open or works in, and
  // every folder above one, by identity (links on the way not followed).
  std::unordered_set<FileIdentity, FileIdentityHash> held = {};

  // True when the scan was made and the item (dev, ino), or something
  // inside it, is held.
  [[nodiscard]] bool holds(dev_t dev, ino_t ino) const {
    return error == 0 && held.contains(FileIdentity{dev, ino});
  }
};

// Scans procRoot ("/proc" but for tests) for the processes whose real user
// is uid, leaving out the calling process itself (what it holds is its
// own work, not a program's use): each one's open descriptors (fd/*) and
// working folder (cwd), read as the paths the kernel gives, each path and
// the folders above it then looked up in this process's view. Descriptors
// that are no path (sockets, pipes) add nothing; a deleted file adds the
// folders it was in. A process of another namespace whose paths do not
// resolve here adds what does. Any thread; its cost grows with the
// processes and their descriptors, so once per run.
[[nodiscard]] VF_EXPORT HeldOpen scanHeldOpen(uid_t uid, const std::string& procRoot = "/proc");

}  // namespace vfhost
