// SPDX-License-Identifier: MIT
#include "host/places.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/folder_walk.h"
#include "host/fs.h"
#include "host/path.h"

namespace vfhost {

namespace {

// Readers copy the root under the lock, so that no thread ever holds a
// reference into a string another thread may replace.
struct RootStorage {
  std::mutex mutex;
  std::string root = "/";
};

// Never destroyed: the queues' threads live until the process ends and may
// still resolve a path while static objects are torn down.
RootStorage& rootStorage() {
  static RootStorage* const storage = new RootStorage;
  return *storage;
}

// Makes the folder name with mode 0700 inside the checked folder dirFd
// unless something is there already, and trusts it only if it passes the
// check on its own descriptor: a folder made by someone else, a link, or one
// open to others is refused, never repaired.
UniqueFd privateFolderAt(int dirFd, const std::string& name, const std::string& shown) {
  if (::mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
  FolderOpen folder = openTrustedFolderAt(dirFd, name, shown);
  struct stat st;
  if (!folder.fd || ::fstat(folder.fd.get(), &st) != 0) return UniqueFd();
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return UniqueFd();
  return std::move(folder.fd);
}

struct UserFolder {
  std::string path;
  UniqueFd fd;
};

// "<root>/var/tmp/ambrel-<uid>", the user's own folder beside everyone
// else's in the shared, sticky /var/tmp. Nothing is made in a /var/tmp that
// fails the trusted-path check.
std::optional<UserFolder> userFolder() {
  std::string varTmp = rootedPath("/var/tmp");
  // Only a test root lacks it; on a real system it is there and left as is.
  if (!createFolder(varTmp)) return std::nullopt;
  FolderOpen shared = openTrustedFolder(varTmp, /*lastPrivate=*/false);
  if (!shared.fd) return std::nullopt;
  std::string name = "ambrel-" + std::to_string(::geteuid());
  UserFolder folder{joinPath(varTmp, name), privateFolderAt(shared.fd.get(), name, joinPath(varTmp, name))};
  if (!folder.fd) return std::nullopt;
  return folder;
}

std::optional<std::string> privateFolderIn(const char* name) {
  std::optional<UserFolder> base = userFolder();
  if (!base) return std::nullopt;
  std::string path = joinPath(base->path, name);
  if (!privateFolderAt(base->fd.get(), name, path)) return std::nullopt;
  return path;
}

}  // namespace

void setSystemRoot(std::string root) {
  root = withoutTrailingSlashes(root);
  if (root.empty()) root = "/";
  RootStorage& storage = rootStorage();
  std::lock_guard lock(storage.mutex);
  storage.root = std::move(root);
}

std::string systemRoot() {
  RootStorage& storage = rootStorage();
  std::lock_guard lock(storage.mutex);
  return storage.root;
}

std::string rootedPath(std::string_view absolutePath) {
  const std::string root = systemRoot();
  if (root == "/") return std::string(absolutePath);
  return joinPath(root, absolutePath);
}

std::optional<std::string> homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    struct passwd entry;
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0')
      return std::nullopt;
    return std::string(result->pw_dir);
  }
}

std::optional<std::string> userPreferencesFolderPath() {
  std::string config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const std::optional<std::string> home = homeFolder();
    if (!home || home->front() != '/') return std::nullopt;
    config = *home + "/.config";
  }
  return withoutTrailingSlashes(config) + "/ambrel/preferences";
}

bool isTrustedPrivateFolder(const std::string& path) {
  if (path.empty()) return false;
  return openTrustedFolder(path, /*lastPrivate=*/true).fd.valid();
}

std::optional<std::string> perUserPrivateFolder() {
  std::optional<std::string> folder = privateFolderIn("0");
  if (!folder) return std::nullopt;
  return *folder + "/";
}

std::size_t userConfstr(int name, char* buffer, std::size_t len) {
  if (name != kConfstrPerUserFolder) {
    errno = EINVAL;
    return 0;
  }
  std::optional<std::string> folder = perUserPrivateFolder();
  if (!folder) return 0;
  if (buffer != nullptr && len > 0) {
    std::size_t n = std::min(len - 1, folder->size());
    std::memcpy(buffer, folder->data(), n);
    buffer[n] = '\0';
  }
  return folder->size() + 1;
}

std::optional<std::string> temporaryFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/' && isTrustedPrivateFolder(tmpdir)) return tmpdir;
  return privateFolderIn("T");
}

}  // namespace vfhost
