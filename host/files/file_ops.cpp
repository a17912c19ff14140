// SPDX-License-Identifier: MIT
#include "host/files/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "host/base/unique_fd.h"

namespace vfhost {

namespace {

std::atomic<AtomicWriteStep> failingStep{AtomicWriteStep::None};
std::atomic<int> failingError{0};

// True, with errno set, when a test asked for this step to fail.
bool injectedFailure(AtomicWriteStep step) {
  if (failingStep.load(std::memory_order_relaxed) != step) return false;
  errno = failingError.load(std::memory_order_relaxed);
  return true;
}

FileRead readFrom(int fd, std::size_t maxSize) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {errno, {}};
  if (!S_ISREG(st.st_mode)) return {S_ISDIR(st.st_mode) ? EISDIR : EINVAL, {}};
  if (static_cast<std::uint64_t>(st.st_size) > maxSize) return {EFBIG, {}};
  // The size is only a hint: the file may grow (or, in /proc, claim to be
  // empty). Reading on to one byte past the cap sees either.
  std::string content;
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > maxSize) return {EFBIG, {}};
      content.resize(std::min(content.size() * 2 + 4096, maxSize + 1));
    }
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, {}};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return {0, std::move(content)};
}

bool writeAll(int fd, std::string_view bytes) {
  if (injectedFailure(AtomicWriteStep::Write)) return false;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

FileResult writeAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                           const AtomicWriteOptions& options) {
  // Split by hand rather than with the path helpers: "dir/" must name no file
  // here, where lastPathComponent would give "dir".
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {EINVAL};
  // By default ".<name>.XXXXXX"; a long name is shortened so that the
  // temporary name stays within NAME_MAX.
  const std::string prefix =
      options.temporaryPrefix.empty() ? "." + name.substr(0, 200) + "." : options.temporaryPrefix;
  std::string temporary =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + prefix + "XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return {errno};
  int error = 0;
  if (!writeAll(fd.get(), bytes) || ::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0 ||
      injectedFailure(AtomicWriteStep::Sync) || ::fsync(fd.get()) != 0)
    error = errno;
  // Closed by hand: a failed close (a delayed write error) fails the write.
  if (::close(fd.release()) != 0 && error == 0) error = errno;
  if (error == 0 &&
      (injectedFailure(AtomicWriteStep::Rename) || ::rename(temporary.c_str(), path.c_str()) != 0))
    error = errno;
  if (error != 0) {
    (void)::unlink(temporary.c_str());  // best effort: the error that counts is the one above
    return {error};
  }
  // The rename is done and visible; the folder's fsync only makes it durable,
  // so unless asked for, a folder that cannot be opened for it (no read
  // permission) is no failure of the write.
  const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int syncError = 0;
  if (!folderFd || injectedFailure(AtomicWriteStep::FolderSync) || ::fsync(folderFd.get()) != 0)
    syncError = errno;
  return {options.requireFolderSync ? syncError : 0};
}

}  // namespace

FileRead readWholeFile(int fd, std::size_t maxSize) noexcept {
  try {
    return readFrom(fd, maxSize);
  } catch (const std::bad_alloc&) {
    return {ENOMEM, {}};
  }
}

FileRead readWholeFile(const std::string& path, std::size_t maxSize) noexcept {
  // O_NONBLOCK so that a FIFO at the path cannot hold the caller; it has no
  // effect on the regular file that is required.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {errno, {}};
  return readWholeFile(fd.get(), maxSize);
}

FileResult createFolders(const std::string& path, unsigned mode, FolderMode rule) noexcept {
  if (path.empty()) return {EINVAL};
  const auto bits = static_cast<mode_t>(mode & 07777);
  struct stat st {};
  try {
    if (::stat(path.c_str(), &st) == 0) return {S_ISDIR(st.st_mode) ? 0 : ENOTDIR};
    // Each folder in turn from the top, the path itself last; "a//b" names
    // "a" once.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
      if (end != std::string::npos && path[end - 1] == '/') continue;
      const std::string prefix = path.substr(0, end);
      if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return {ENOTDIR};
      } else if (errno != ENOENT) {
        return {errno};
      } else if (::mkdir(prefix.c_str(), bits) == 0) {
        if (rule == FolderMode::Exact && ::chmod(prefix.c_str(), bits) != 0) return {errno};
      } else if (errno != EEXIST) {
        return {errno};
      }
      if (end == std::string::npos) break;
    }
  } catch (const std::bad_alloc&) {
    return {ENOMEM};
  }
  // What stands there now counts: another may have made, or replaced, the
  // folder meanwhile, or a dangling link made mkdir answer EEXIST.
  if (::stat(path.c_str(), &st) != 0) return {errno == ENOENT ? ENOTDIR : errno};
  return {S_ISDIR(st.st_mode) ? 0 : ENOTDIR};
}

FileResult moveNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                           NoReplaceFallback fallback) noexcept {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  if (fallback == NoReplaceFallback::None || (error != EINVAL && error != ENOSYS)) return {error};
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return {errno};
  if (::unlinkat(fromDir, from.c_str(), 0) != 0) return {errno};
  return {};
}

FileResult moveNoReplace(const std::string& from, const std::string& to,
                         NoReplaceFallback fallback) noexcept {
  return moveNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to, fallback);
}

FileResult changeModeOf(int fd, unsigned mode) noexcept {
  if (fd < 0) return {EBADF};
  const auto bits = static_cast<mode_t>(mode & 07777);
  if (::fchmod(fd, bits) == 0) return {};
  if (errno != EBADF) return {errno};
  // An O_PATH descriptor: its entry in /proc leads to the object it names,
  // whatever has become of the path it was opened by.
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::chmod(self, bits) != 0) return {errno};
  return {};
}

FileResult writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                               const AtomicWriteOptions& options) noexcept {
  try {
    return writeAtomically(path, bytes, mode, options);
  } catch (const std::bad_alloc&) {
    return {ENOMEM};
  }
}

void setAtomicWriteFailureForTesting(AtomicWriteStep step, int error) {
  failingError.store(error, std::memory_order_relaxed);
  failingStep.store(step, std::memory_order_relaxed);
}

std::optional<SpaceOnDisk> spaceOnDiskOf(int fd) noexcept {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return std::nullopt;
  // f_bavail, not f_bfree: the blocks reserved for root are no user's to fill.
  return SpaceOnDisk{static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                     static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

}  // namespace vfhost
