// SPDX-License-Identifier: MIT
#include "host/fs_usage.h"

#include <sys/statvfs.h>

namespace vfhost {

// Takes one fstatvfs snapshot and converts its block count to bytes; a failed call yields nullopt.
std::optional<FileSystemUsage> fileSystemUsage(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  FileSystemUsage usage;
  // f_bfree counts units of f_frsize, not f_bsize: 1000 free at 4096 give 4096000 bytes.
  usage.freeBytes = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
  usage.hasInodes = st.f_files > 0;
  usage.freeInodes = st.f_ffree;
  return usage;
}

}  // namespace vfhost
