// SPDX-License-Identifier: MIT
#include "host/system/places.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "host/system/fixed_paths.h"
#include "host/files/folder_walk.h"
#include "host/files/fs.h"
#include "host/base/path.h"
#include "host/logging/syslog_line.h"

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
  std::string varTmp = rootedPath(kSharedTempFolder);
  // Only a test root lacks it; on a real system it is there and left as is.
  if (!createFolder(varTmp)) return std::nullopt;
  FolderOpen shared = openTrustedFolder(varTmp, /*lastPrivate=*/false);
  if (!shared.fd) return std::nullopt;
  std::string name = std::string(kUserFolderPrefix) + std::to_string(::geteuid());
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

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Deeper than any real tree: a walk up that never meets the root stops here.
constexpr std::size_t kMaxClimb = 4096;

bool sameFolder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The status of the folder open at fd and of each folder above it up to the
// root, nearest first; empty when fd cannot be examined.
std::vector<struct stat> folderChain(int fd) {
  std::vector<struct stat> chain;
  UniqueFd at(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  struct stat st;
  if (!at || ::fstat(at.get(), &st) != 0) return chain;
  chain.push_back(st);
  while (chain.size() < kMaxClimb) {
    UniqueFd up(::openat(at.get(), "..", kPathFlags));
    if (!up || ::fstat(up.get(), &st) != 0) break;
    if (sameFolder(st, chain.back())) break;  // the root
    chain.push_back(st);
    at = std::move(up);
  }
  return chain;
}

bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Why the folders above the first of chain (the folder shown) let someone
// else swap it: one is neither root's nor the user's, or open to other
// writers without the sticky bit; empty when none is.
std::string wayRefusal(const std::vector<struct stat>& chain, const std::string& shown) {
  const uid_t me = ::geteuid();
  const std::string above = "a folder above " + shown;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (std::string why = untrustedFolderReason(chain[i], me, above); !why.empty()) return why;
  }
  return {};
}

// Why the folder open at fd (shown) is not the user's own, closed folder on
// a way no one else can change; empty when it is.
std::string ownFolderRefusal(int fd, const std::string& shown) {
  const uid_t me = ::geteuid();
  const std::vector<struct stat> chain = folderChain(fd);
  if (chain.empty()) return shown + " cannot be examined";
  if (chain.front().st_uid != me) return shown + " belongs to another user";
  if (writableByOthers(chain.front())) return shown + " is writable by others";
  return wayRefusal(chain, shown);
}

// A missing $XDG_CONFIG_HOME is fine only where no one else may make it
// first: the nearest folder above it is closed to other writers (a sticky
// folder still lets anyone make a new name), and the way to it is trusted.
std::string missingFolderRefusal(const std::string& path) {
  std::string above = path;
  UniqueFd fd;
  while (!fd) {
    above = deletingLastPathComponent(above);
    fd.reset(::open(above.c_str(), kPathFlags));
    if (!fd && (errno != ENOENT || above == "/")) return above + ": " + std::strerror(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return above + ": " + std::strerror(errno);
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || writableByOthers(st)) {
    return "missing, and others may make it first in " + above;
  }
  return wayRefusal(folderChain(fd.get()), above);
}

constexpr const char* kPreferencesWay[] = {"ambrel", "preferences"};

// Why the absolute configHome may not hold the user's preferences; empty
// when it may. Each folder is checked on the descriptor it was reached by,
// and the next is opened from it.
std::string configHomeRefusal(const std::string& configHome) {
  UniqueFd at(::open(configHome.c_str(), kPathFlags));
  if (!at) {
    if (errno == ENOENT) return missingFolderRefusal(configHome);
    return std::strerror(errno);
  }
  std::string shown = configHome;
  if (std::string why = ownFolderRefusal(at.get(), shown); !why.empty()) return why;
  for (const char* name : kPreferencesWay) {
    shown = joinPath(shown, name);
    // A link here was made by the user, the only writer of the folder; what
    // it reaches is checked like the rest.
    UniqueFd next(::openat(at.get(), name, kPathFlags));
    if (!next) {
      // Missing below a folder of the user's that no one else may write:
      // made later by the preferences, as the user's.
      if (errno == ENOENT) return {};
      return shown + ": " + std::strerror(errno);
    }
    if (std::string why = ownFolderRefusal(next.get(), shown); !why.empty()) return why;
    at = std::move(next);
  }
  return {};
}

// Each refused value is logged once per process.
struct ReportedValues {
  std::mutex mutex;
  std::set<std::string> values;
};

ReportedValues& reportedValues() {
  static ReportedValues* const reported = new ReportedValues;
  return *reported;
}

void reportConfigHomeNotUsed(const std::string& value, const std::string& why, const std::string& used) {
  ReportedValues& reported = reportedValues();
  {
    std::lock_guard lock(reported.mutex);
    if (!reported.values.insert(value).second) return;
  }
  syslogLine(kPlacesLogPriority, "Preferences: XDG_CONFIG_HOME %s is not used (%s); using %s", value.c_str(),
             why.c_str(), used.c_str());
}

// Where the user's settings and data live: the variable's folder when it is
// absolute, and the fallback in the home folder, which programs use when it
// is unset and may have used before it was set.
struct UserDataHome {
  const char* variable;
  const char* fallback;
};
constexpr UserDataHome kUserDataHomes[] = {
    {"XDG_CONFIG_HOME", ".config"},
    {"XDG_DATA_HOME", ".local/share"},
    {"XDG_STATE_HOME", ".local/state"},
};

// The folder at path (absolute, or relative to homeFd when not), or else
// the nearest folder above it that can be opened; exact tells which.
UniqueFd nearestFolder(int homeFd, std::string path, bool& exact) {
  exact = true;
  for (;;) {
    if (path.empty()) return UniqueFd(::fcntl(homeFd, F_DUPFD_CLOEXEC, 0));
    UniqueFd fd(path.front() == '/' ? ::open(path.c_str(), kPathFlags) : ::openat(homeFd, path.c_str(), kPathFlags));
    if (fd || path == "/") return fd;
    exact = false;
    path = deletingLastPathComponent(path);
  }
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
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string why;
  if (xdg != nullptr && xdg[0] != '\0') {
    const std::string config = withoutTrailingSlashes(xdg);
    why = xdg[0] == '/' ? configHomeRefusal(config) : "not an absolute path";
    if (why.empty()) return joinPath(config, "ambrel/preferences");
  }
  const std::optional<std::string> home = homeFolder();
  if (!home || home->front() != '/') return std::nullopt;
  const std::string config = joinPath(*home, ".config");
  if (!why.empty()) reportConfigHomeNotUsed(xdg, why, config);
  return joinPath(config, "ambrel/preferences");
}

std::string userDataFolderClash(int folderFd, int homeFd) {
  const std::vector<struct stat> folder = folderChain(folderFd);
  if (folder.empty()) return "it cannot be examined";
  const auto check = [&](const std::string& path, const std::string& shown) -> std::string {
    bool exact = false;
    const UniqueFd near = nearestFolder(homeFd, path, exact);
    if (!near) return {};
    const std::vector<struct stat> data = folderChain(near.get());
    if (data.empty()) return {};
    if (exact) {
      for (std::size_t i = 0; i < folder.size(); ++i) {
        if (!sameFolder(folder[i], data.front())) continue;
        return (i == 0 ? "the same folder as " : "inside ") + shown + ", where settings or data live";
      }
    }
    for (const struct stat& above : data) {
      if (sameFolder(above, folder.front())) return "it holds " + shown + ", where settings or data live";
    }
    return {};
  };
  for (const UserDataHome& home : kUserDataHomes) {
    const char* value = std::getenv(home.variable);
    if (value != nullptr && value[0] == '/') {
      std::string why = check(withoutTrailingSlashes(value), std::string(home.variable) + " " + value);
      if (!why.empty()) return why;
    }
    std::string why = check(home.fallback, std::string("~/") + home.fallback);
    if (!why.empty()) return why;
  }
  return {};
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
