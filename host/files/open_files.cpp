// SPDX-License-Identifier: MIT
#include "host/files/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "host/base/unique_fd.h"
#include "host/files/folder_listing.h"

namespace vfhost {
namespace {

// Each name in the folder open at folderFd, read by listing, "." and ".."
// left out; false, with errno set, when it cannot be read to its end.
template <class Each>
bool eachEntry(FolderListing& listing, int folderFd, Each each) {
  ListingOptions how;
  how.inodeOrderHelps = 0;  // a few names each, in /proc
  (void)listing.start(folderFd, how);  // a failed start leaves error() set
  ListedEntry entry;
  while (listing.next(entry)) each(entry.name);
  if (listing.error() == 0) return true;
  errno = listing.error();
  return false;
}

bool isNumber(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The real user of the process, from its "Uid:" line (real, effective,
// saved, file system); false when it cannot be read (the process is gone).
bool realUidOf(int pidFd, uid_t& uid) {
  const UniqueFd fd(::openat(pidFd, "status", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char text[4096];
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), text + used, sizeof text - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof text - 1) break;
  }
  text[used] = '\0';
  const char* line = std::strstr(text, "\nUid:");
  if (line == nullptr) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(line + 5, &end, 10);
  if (end == line + 5) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

// The link's text, or "" when it cannot be read.
std::string linkText(int folderFd, const char* name) {
  char text[4096];
  const ssize_t n = ::readlinkat(folderFd, name, text, sizeof text);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return {};
  return std::string(text, static_cast<std::size_t>(n));
}

// The path and each folder above it, up to "/", into paths.
void addWithFolders(std::string_view path, std::unordered_set<std::string>& paths) {
  if (path.empty() || path.front() != '/') return;  // "socket:[...]", "pipe:[...]"
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  for (;;) {
    if (!paths.emplace(path).second) return;  // so were the folders above it
    const std::size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string_view::npos) {
      paths.emplace("/");
      return;
    }
    path = path.substr(0, slash);
  }
}

}  // namespace

HeldOpen scanHeldOpen(uid_t uid, const std::string& procRoot) {
  HeldOpen out;
  const UniqueFd proc(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) {
    out.error = errno;
    return out;
  }
  const std::string self = std::to_string(::getpid());
  std::unordered_set<std::string> paths;
  // One listing for every process's descriptors, so that its buffer is had
  // once.
  FolderListing processes, descriptors;
  const bool listed = eachEntry(processes, proc.get(), [&](std::string_view name) {
    if (!isNumber(name) || name == self) return;
    const std::string pid(name);
    const UniqueFd pidFd(::openat(proc.get(), pid.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    uid_t owner = 0;
    if (!pidFd || !realUidOf(pidFd.get(), owner) || owner != uid) return;  // gone, or another user's
    bool readable = true;
    const std::string cwd = linkText(pidFd.get(), "cwd");
    if (cwd.empty()) readable = errno == ENOENT;  // ENOENT: it ended meanwhile
    addWithFolders(cwd, paths);
    const UniqueFd fds(::openat(pidFd.get(), "fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const bool fdsRead = fds && eachEntry(descriptors, fds.get(), [&](std::string_view fd) {
      addWithFolders(linkText(fds.get(), std::string(fd).c_str()), paths);
    });
    if (!fdsRead && errno != ENOENT) readable = false;
    if (!readable) ++out.unreadable;
  });
  if (!listed) {
    out.error = errno != 0 ? errno : EIO;
    return out;
  }
  for (const std::string& path : paths) {
    struct stat st;
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out.held.insert(FileIdentity{st.st_dev, st.st_ino});
    }
  }
  return out;
}

}  // namespace vfhost
