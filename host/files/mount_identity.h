// SPDX-License-Identifier: MIT
#pragma once

// Where a file system object lies, for walks that must not leave the mount
// they started on. Header-only: the removal and the cleanup's preview share
// one rule. Failure rule: an object that cannot be examined gives false,
// with statx's errno. Any thread.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

namespace vfhost {

struct MountIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t mount = 0;
  bool hasMount = false;
  bool mountRoot = false;
};

// The identity a statx answer gives (asked with at least STATX_INO and
// STATX_MNT_ID). Never fails.
[[nodiscard]] inline MountIdentity mountIdentityOf(const struct statx& sx) {
  MountIdentity id;
  id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  id.hasMount = (sx.stx_mask & STATX_MNT_ID) != 0;
  id.mount = id.hasMount ? sx.stx_mnt_id : 0;
  id.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                 (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return id;
}

// The object at path inside dirFd ("" for dirFd itself), never following a
// link.
[[nodiscard]] inline bool identifyAt(int dirFd, const char* path, MountIdentity& id) {
  struct statx sx;
  const int flags = AT_SYMLINK_NOFOLLOW | (path[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dirFd, path, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) return false;
  id = mountIdentityOf(sx);
  return true;
}

// The mount identity catches a bind mount of the same file system, which
// shares the device number with the folder it is mounted on, and lets a
// subvolume with a device number of its own (not a mount) be walked. Only a
// kernel without mount ids falls back to the device number.
[[nodiscard]] inline bool isOtherMount(const MountIdentity& parent, const MountIdentity& child) {
  if (child.mountRoot) return true;
  if (parent.hasMount && child.hasMount) return parent.mount != child.mount;
  return child.dev != parent.dev;
}

}  // namespace vfhost
