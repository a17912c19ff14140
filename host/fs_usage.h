// SPDX-License-Identifier: MIT
#pragma once

// How full a file system is, for progress that follows what a removal frees
// as it frees it. Failure rule: nothing throws; a file system that cannot be
// asked gives nullopt.

#include <cstdint>
#include <optional>

#include "host/export.h"

namespace vfhost {

struct FileSystemUsage {
  std::uint64_t freeBytes = 0;   // blocks free, as the superuser sees them
  std::uint64_t freeInodes = 0;  // meaningful only when hasInodes
  bool hasInodes = false;        // false where the file system reports none
};

// The usage of the file system that holds the open descriptor fd (fstatvfs).
// Any thread.
[[nodiscard]] VF_EXPORT std::optional<FileSystemUsage> fileSystemUsage(int fd);

}  // namespace vfhost
