// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/export.h"

// The host layer's file primitives, each written once: the bounded read of a
// whole file, folder creation with parents, the no-replace move, and the
// atomic replacement of a file. The preferences store, the property-list
// files and the markers stand on them; host/files/fs.h gives the answers that
// need no cause (bool, optional) on top of them.
//
// Failure rule: every operation answers a FileResult (or FileRead, a
// FileResult with the bytes): 0, or the errno of the step that failed, so
// that a caller can act on the cause (EEXIST, ENOENT, EFBIG ...); ENOMEM
// when memory ran out. Nothing throws. Every function may be called from any
// thread; what two threads do to the same path at once is up to the file
// system, as for the system calls underneath.
namespace vfhost {

struct [[nodiscard]] FileResult {
  int error = 0;  // 0: done
  [[nodiscard]] bool ok() const noexcept { return error == 0; }
  explicit operator bool() const noexcept { return ok(); }
};

struct [[nodiscard]] FileRead {
  int error = 0;      // 0: bytes holds the whole file
  std::string bytes;  // empty on failure
  [[nodiscard]] bool ok() const noexcept { return error == 0; }
  explicit operator bool() const noexcept { return ok(); }
};

// The whole content of a regular file (a link to one followed) of at most
// maxSize bytes. Opened without blocking, so a FIFO put in its place answers
// at once. Errors: the open's (ENOENT when nothing is there, a dangling link
// too), EISDIR for a folder and EINVAL for anything else that is no regular
// file, EFBIG when the file is larger than maxSize or grows past it while
// read, the read's, ENOMEM.
[[nodiscard]] VF_EXPORT FileRead readWholeFile(const std::string& path, std::size_t maxSize) noexcept;

// As above, from an open descriptor (read from its current offset; the
// caller keeps it).
[[nodiscard]] VF_EXPORT FileRead readWholeFile(int fd, std::size_t maxSize) noexcept;

// How createFolders sets the mode of each folder it makes: LessUmask as
// mkdir does, Exact whatever the umask (each one made is chmod-ed to it).
enum class FolderMode { LessUmask, Exact };

// Creates the folder and every missing folder above it with the mode given;
// folders that are there already (links to folders included) are left as
// they are. 0 when a folder stands at the path afterwards. Errors: EINVAL for
// an empty path, ENOTDIR when something that is no folder (a dangling link
// included) stands on the way or at the path, else the errno of the step
// that failed.
[[nodiscard]] VF_EXPORT FileResult createFolders(const std::string& path, unsigned mode,
                                                 FolderMode rule) noexcept;

// What moveNoReplace does where the file system lacks the no-replace rename
// (EINVAL, ENOSYS): None fails, since a plain rename would replace what
// stands at the new path; HardLink, for a file, links it under the new name
// (which refuses to replace too) and then unlinks the old one. Not atomic: a
// failed unlink leaves both names.
enum class NoReplaceFallback { None, HardLink };

// Moves an item unless something (a dangling link too) stands at the new
// path: renameat2(RENAME_NOREPLACE). Errors: EEXIST when something is there,
// and the errno of the rename otherwise (ENOENT, EXDEV, EINVAL ...), or of
// the link or unlink of the fallback.
[[nodiscard]] VF_EXPORT FileResult moveNoReplace(const std::string& from, const std::string& to,
                                                 NoReplaceFallback fallback = NoReplaceFallback::None) noexcept;

// As above between open folders: from and to are names relative to fromDir
// and toDir (AT_FDCWD: the working folder), and so is the fallback's link.
[[nodiscard]] VF_EXPORT FileResult moveNoReplaceAt(int fromDir, const std::string& from, int toDir,
                                                   const std::string& to,
                                                   NoReplaceFallback fallback = NoReplaceFallback::None) noexcept;

// Gives the object open at fd the mode (its permission bits), through that
// descriptor and never through a path: fchmod, or, for an O_PATH
// descriptor (which fchmod refuses), the descriptor's own /proc/self/fd
// entry, which names the open object itself. For a file or a folder, not
// for a symbolic link. Errors: EBADF for no descriptor, else the errno of
// the change (EPERM when the object is another user's, ENOENT without
// /proc).
[[nodiscard]] VF_EXPORT FileResult changeModeOf(int fd, unsigned mode) noexcept;

struct AtomicWriteOptions {
  // The temporary file's name beside the target, before the six characters
  // that make it unique; empty: ".<name>." (the name cut to 200 bytes).
  std::string temporaryPrefix;
  // A folder that cannot be synced after the rename fails the write; by
  // default the write counts once the rename is done.
  bool requireFolderSync = false;
};

// The space of the file system that holds the open file or folder fd:
// what an unprivileged user may still write (available) and its size
// (total), in bytes, from fstatvfs. nullopt when fstatvfs fails (errno set).
struct SpaceOnDisk {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
[[nodiscard]] VF_EXPORT std::optional<SpaceOnDisk> spaceOnDiskOf(int fd) noexcept;

// Replaces the file at the path with the bytes: a temporary file in the same
// folder, written, given the mode exactly (no umask), fsync-ed, renamed over
// the target, then an fsync of the folder. A reader, or a writer killed at
// any moment, sees the old file or the new one, whole. A symbolic link at the
// path is replaced, not followed. On failure before the rename the target is
// unchanged and the temporary file is gone; one left by a killed writer may
// be removed by whoever owns the folder. Errors: EINVAL when the path has no
// file name ("", "dir/", ".", ".."), else the errno of the step that failed
// (ENOENT, ENOTDIR, EISDIR, ENOSPC, EIO ...; with requireFolderSync, that of
// the folder's open or fsync, the new file being in place already).
[[nodiscard]] VF_EXPORT FileResult writeFileAtomically(const std::string& path, std::string_view bytes,
                                                       unsigned mode = 0644,
                                                       const AtomicWriteOptions& options = {}) noexcept;

// Test seam of writeFileAtomically: from now on each write fails at the step
// named, as if the system had answered `error` there (None: no longer). The
// calls that would fail are not made. Process-wide; set it while no other
// thread writes. Permission bits do not stop root, so without it these steps
// could not be made to fail where the tests run as root.
enum class AtomicWriteStep { None, Write, Sync, Rename, FolderSync };
void setAtomicWriteFailureForTesting(AtomicWriteStep step, int error);

}  // namespace vfhost
