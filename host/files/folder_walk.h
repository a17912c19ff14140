// SPDX-License-Identifier: MIT
#pragma once

// Steps for walks that must not be redirected by another process: opening a
// folder one component at a time from an open descriptor, the trusted-path
// rule for folders outside the home, and the mount points below a folder
// (moves between open folders: moveNoReplaceAt of host/files/file_ops.h). Failure rule: nothing throws; a failure shows
// as an empty descriptor with the errno (and, where a rule refused the way,
// a text saying why), or as nullopt where there is no answer. Every function
// may be called from any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/export.h"
#include "host/base/unique_fd.h"

namespace vfhost {

struct FolderOpen {
  UniqueFd fd;          // the folder; empty on failure
  int error = 0;        // errno of the failure (EPERM when a rule refused); 0 on success
  std::string refused;  // non-empty when a rule refused the way: why, naming where
};

// The descriptors these give are O_PATH ones: good for the *at calls, fstat
// and as a base for further steps; to list a folder, open "." relative to it.

// Opens the folder at relative (components separated by "/"; empty and "."
// components are skipped; ".." is refused with EINVAL) inside dirFd, one
// component at a time with O_NOFOLLOW|O_DIRECTORY, so that nothing is looked
// up by a longer path. A symbolic link met on the way is followed only when
// the link and the folder it finally reaches belong to the effective user:
// its text is resolved the same way (from "/" when absolute, ".." allowed
// there), links inside it by the same rule, at most 40 links in all.
// Otherwise the way is refused. displayBase is dirFd's path, used only to
// name a refused link in the text.
[[nodiscard]] VF_EXPORT FolderOpen openFolderBeneath(int dirFd, std::string_view relative,
                                           std::string_view displayBase);

// Opens the absolute path from "/" down, every folder on the way checked on
// its descriptor: owned by root or the effective user, and not writable by
// group or others unless sticky. A link anywhere on the way is refused. With
// lastPrivate the folder itself must also be the effective user's and closed
// to group and others. With createMissing, missing folders are made (mode
// 0700) on the way, each checked like the rest.
[[nodiscard]] VF_EXPORT FolderOpen openTrustedFolder(std::string_view absolutePath, bool lastPrivate,
                                           bool createMissing = false);

// Why the folder whose status is st is not one that only root or user me
// can change (theirs, and closed to other writers unless sticky), naming it
// as shown; empty when it is. The rule of every step of openTrustedFolder.
// Any thread.
[[nodiscard]] VF_EXPORT std::string untrustedFolderReason(const struct stat& st, uid_t me,
                                                          const std::string& shown);

// One more step of openTrustedFolder: the folder name (one component, no
// link) inside trustedDir, a folder that passed the check, checked the same
// way. shown names the folder in the refusal text.
[[nodiscard]] VF_EXPORT FolderOpen openTrustedFolderAt(int trustedDir, const std::string& name,
                                             const std::string& shown);

// The path of the folder open at fd, as the kernel names it; nullopt when it
// cannot be read.
[[nodiscard]] VF_EXPORT std::optional<std::string> folderPathOf(int fd);

// The largest mount table mountPoints reads: a line takes about 100 to 200
// bytes, so this holds the kernel's default limit of 100,000 mounts per
// namespace (fs.mount-max) with room to spare.
inline constexpr std::size_t kMaxMountTableSize = 32 * 1024 * 1024;

// The mount points of the process's mount namespace (escapes undone), from
// /proc/self/mountinfo read whole; nullopt when it cannot be read, or is
// larger than kMaxMountTableSize: a caller then has no mount table at all,
// never a partial one (the deferred cleanup then removes in place rather
// than move what it cannot check).
[[nodiscard]] VF_EXPORT std::optional<std::vector<std::string>> mountPoints();

// The names of the entries of folder (a path as folderPathOf gives it) that
// are mount points or hold one somewhere below them.
[[nodiscard]] VF_EXPORT std::set<std::string> entriesHoldingMounts(const std::vector<std::string>& mounts,
                                                         std::string_view folder);

}  // namespace vfhost
