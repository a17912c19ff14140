// SPDX-License-Identifier: MIT
#include "host/files/folder_walk.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "host/files/file_ops.h"
#include "host/files/fs.h"

namespace vfhost {

namespace {

// O_PATH: a folder on the way needs only search permission, as with a path.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;
// A component that keeps flipping between link and folder under us is given
// up after this many tries.
constexpr int kFlipTries = 4;

// Cuts the path at each "/" and drops empty and "." parts, so "a//./b/" gives "a" and "b", and an
// empty path or "/" gives an empty list. ".." is kept in the list, because callers treat it
// differently: a caller's path is refused for it, while a link's text may use it.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    std::size_t end = path.find('/');
    std::string_view part = path.substr(0, end);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return out;
}

// Only a whole component counts, so a folder named "..a" passes.
bool hasDotDot(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (part == "..") return true;
  }
  return false;
}

// The error comes in by value, so it is read before the caller's descriptors close on return and
// can no longer be changed by those closes.
FolderOpen failed(int error, std::string refused = {}) {
  FolderOpen out;
  out.error = error;
  out.refused = std::move(refused);
  return out;
}

// The link's own text, read through the descriptor that was checked.
std::optional<std::string> linkText(int linkFd, std::size_t sizeHint) {
  // One byte more than the reported size lets a complete read stay shorter than the buffer: a
  // 4-byte text in 5 bytes returns 4 and is known to be whole. A reported size of 0 tells nothing,
  // so PATH_MAX is used instead.
  std::string text(sizeHint > 0 ? sizeHint + 1 : PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(linkFd, "", text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    // A read that fills the buffer may have been cut short, so the buffer doubles and the text is
    // read again, until a full buffer has reached 1 MiB.
    if (text.size() >= (1u << 20)) return std::nullopt;
    text.resize(text.size() * 2);
  }
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Opens name inside the trusted folder dirFd and checks it; st is left
// holding the folder's status.
FolderOpen openTrustedStep(int dirFd, const std::string& name, const std::string& shown,
                           bool create, uid_t me, struct stat& st) {
  // openTrustedFolderAt passes its caller's name straight here. Anything but one plain component
  // would let openat pass through folders that were not checked, or leave dirFd upwards.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return failed(EINVAL);
  }
  int fd = ::openat(dirFd, name.c_str(), kStepFlags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means that another process made the entry first. That is no failure, since whatever
    // stands there is opened and checked below like a folder that was found.
    if (::mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    fd = ::openat(dirFd, name.c_str(), kStepFlags);
  }
  if (fd < 0) {
    // Kept before fstatat, which may overwrite errno.
    int err = errno;
    struct stat link;
    // This second look only picks the wording of the refusal. The step has failed already, so a
    // change of the entry in between cannot let it through.
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      return failed(EPERM, shown + " is a link");
    }
    return failed(err);
  }
  FolderOpen out;
  out.fd.reset(fd);
  // The status comes from the open descriptor and not from the name, so the folder checked is the
  // one handed back.
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (std::string why = untrustedFolderReason(st, me, shown); !why.empty()) return failed(EPERM, std::move(why));
  return out;
}

}  // namespace

std::string untrustedFolderReason(const struct stat& st, uid_t me, const std::string& shown) {
  if (st.st_uid != 0 && st.st_uid != me) return shown + " belongs to another user";
  if (!S_ISDIR(st.st_mode)) return shown + " is not a folder";
  // The sticky bit makes up for write permission because others then cannot rename or remove
  // entries they do not own: 01777 passes, while 0777 and 0770 are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return shown + " is writable by others and not sticky";
  return {};
}

// Works through a queue of steps, with current as the folder reached so far. A plain folder moves
// current on; a link puts the components of its text at the front of the queue, so nested links
// need no recursion. Folders reached without a link are not checked for their owner.
FolderOpen openFolderBeneath(int dirFd, std::string_view relative, std::string_view displayBase) {
  struct Step {
    std::string name;
    bool reachedByLink = false;  // marker: the folder a link reached must be the user's
    std::string link;            // the link of the listed path this step came from
  };
  std::vector<std::string> parts = components(relative);
  if (hasDotDot(parts)) return failed(EINVAL);
  std::deque<Step> pending;
  for (std::string& part : parts) pending.push_back({std::move(part), false, {}});

  // A duplicate, so the caller's dirFd stays open as current moves on, and an empty relative path
  // still gives a descriptor of its own.
  UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!current) return failed(errno);
  const uid_t me = ::geteuid();
  std::string shown(displayBase);
  int links = 0;
  while (!pending.empty()) {
    Step step = std::move(pending.front());
    pending.pop_front();
    if (step.reachedByLink) {
      struct stat st;
      if (::fstat(current.get(), &st) != 0) return failed(errno);
      // Stricter than the trusted-path rule: a folder owned by root is refused here too, unless
      // the effective user is root.
      if (st.st_uid != me) {
        return failed(EPERM, "the folder that the link " + step.link + " leads to belongs to another user");
      }
      continue;
    }
    // Only steps of the listed path extend the shown name. Steps that come from a link's text keep
    // naming the listed link that led to them, even through further links.
    if (step.link.empty()) shown = joinPath(shown, step.name);
    const std::string& link = step.link.empty() ? shown : step.link;
    bool stepped = false;
    // Another round is used up only when the entry turns out to be a folder again; every other
    // outcome ends the loop or the walk.
    for (int tries = 0; tries < kFlipTries && !stepped; ++tries) {
      int fd = ::openat(current.get(), step.name.c_str(), kStepFlags);
      if (fd >= 0) {
        current.reset(fd);
        stepped = true;
        break;
      }
      if (errno != ELOOP && errno != ENOTDIR) return failed(errno);
      // Not a folder: look at what stands there through a descriptor of its
      // own, so that the check and the text read are of one object.
      UniqueFd object(::openat(current.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!object) return failed(errno);
      struct stat st;
      if (::fstat(object.get(), &st) != 0) return failed(errno);
      if (S_ISDIR(st.st_mode)) continue;  // swapped back to a folder: again
      if (!S_ISLNK(st.st_mode)) return failed(ENOTDIR);
      if (st.st_uid != me) return failed(EPERM, "the link " + link + " belongs to another user");
      // Counted over the whole walk, so a link to itself ends with ELOOP when it is met for the
      // 41st time.
      if (++links > kMaxLinks) return failed(ELOOP);
      std::optional<std::string> text = linkText(object.get(), static_cast<std::size_t>(st.st_size));
      if (!text) return failed(errno ? errno : EIO);
      if (text->empty()) return failed(ENOENT);
      // For a relative text current stays as it is, for it is still the folder that holds the
      // link.
      if (text->front() == '/') {
        int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return failed(errno);
        current.reset(root);
      }
      std::vector<std::string> target = components(*text);
      // The marker goes in first and the target in reverse before it, so the owner check runs once
      // the target is reached and before the rest of the path. For "a/l/u" with l leading to
      // "../t" the queue becomes "..", "t", marker, "u".
      pending.push_front({{}, true, link});
      for (auto it = target.rbegin(); it != target.rend(); ++it) pending.push_front({*it, false, link});
      stepped = true;
    }
    if (!stepped) return failed(EAGAIN);
  }
  FolderOpen out;
  out.fd = std::move(current);
  return out;
}

FolderOpen openTrustedFolder(std::string_view absolutePath, bool lastPrivate, bool createMissing) {
  if (absolutePath.empty() || absolutePath.front() != '/') return failed(EINVAL);
  std::vector<std::string> parts = components(absolutePath);
  if (hasDotDot(parts)) return failed(EINVAL);
  const uid_t me = ::geteuid();
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return failed(errno);
  std::string shown = "/";
  // Each step overwrites this status, so after the loop it describes the last folder, or "/" when
  // the path has no components. The lastPrivate check relies on that.
  struct stat st;
  if (::fstat(current.get(), &st) != 0) return failed(errno);
  if (std::string why = untrustedFolderReason(st, me, shown); !why.empty()) return failed(EPERM, std::move(why));
  for (const std::string& part : parts) {
    shown = joinPath(shown, part);
    FolderOpen step = openTrustedStep(current.get(), part, shown, createMissing, me, st);
    // Handed on whole, with its errno and refusal text. Stopping here also means that nothing is
    // created below a folder that failed.
    if (!step.fd) return step;
    current = std::move(step.fd);
  }
  // Any permission bit for group or others is too much: 0755 leaves 055 and is refused, 0700
  // leaves 0.
  if (lastPrivate && (st.st_uid != me || (st.st_mode & 077) != 0)) {
    return failed(EPERM, shown + " is not a private folder of the user's");
  }
  FolderOpen out;
  out.fd = std::move(current);
  return out;
}

FolderOpen openTrustedFolderAt(int trustedDir, const std::string& name, const std::string& shown) {
  struct stat st;
  return openTrustedStep(trustedDir, name, shown, false, ::geteuid(), st);
}

std::optional<std::string> folderPathOf(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  // A result that fills the buffer may be cut short, and one without a leading "/" names something
  // other than a path, such as a pipe.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path.front() != '/') return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::optional<std::vector<std::string>> mountPoints() {
  FileRead table = readWholeFile("/proc/self/mountinfo", kMaxMountTableSize);
  if (!table) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = table.bytes;
  while (!rest.empty()) {
    const std::size_t lineEnd = rest.find('\n');
    std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
    // "id parent major:minor root mount-point options ...": the fifth field.
    std::string_view point;
    // Each round takes one field off the line, so point ends as the fifth. A line with fewer
    // fields leaves it empty and is skipped below.
    for (int i = 0; i < 5; ++i) {
      const std::size_t begin = line.find_first_not_of(" \t");
      if (begin == std::string_view::npos) {
        point = {};
        break;
      }
      line.remove_prefix(begin);
      const std::size_t fieldEnd = line.find_first_of(" \t");
      point = line.substr(0, fieldEnd);
      line.remove_prefix(fieldEnd == std::string_view::npos ? line.size() : fieldEnd);
    }
    if (point.empty() || point.front() != '/') continue;
    // Space, tab, newline and backslash come as "\ooo".
    std::string plain;
    for (std::size_t i = 0; i < point.size(); ++i) {
      // The bound asks for three characters after the backslash; a shorter or non-octal sequence
      // is copied as it stands. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      if (point[i] == '\\' && i + 3 < point.size() && isOctal(point[i + 1]) && isOctal(point[i + 2]) &&
          isOctal(point[i + 3])) {
        plain += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    out.push_back(std::move(plain));
  }
  return out;
}

std::set<std::string> entriesHoldingMounts(const std::vector<std::string>& mounts,
                                           std::string_view folder) {
  std::string prefix(folder);
  // The closing "/" keeps siblings apart: without it "/home/u/.cache/cx" would count as lying
  // inside "/home/u/.cache/c".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::set<std::string> names;
  for (const std::string& point : mounts) {
    // A point equal to the folder is shorter than the prefix, so a mount on the folder itself adds
    // no name.
    if (point.size() <= prefix.size() || point.compare(0, prefix.size(), prefix) != 0) continue;
    std::size_t end = point.find('/', prefix.size());
    // With the 17-character prefix "/home/u/.cache/c/" and the point "/home/u/.cache/c/e2/deep/m"
    // the next "/" is at 19, so two characters are taken: "e2". Several mounts below one entry
    // give its name once.
    names.insert(point.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size()));
  }
  return names;
}

}  // namespace vfhost
