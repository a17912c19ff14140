#include "host/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/remove_tree.h"

namespace vfhost {

namespace {

// Larger text files are refused rather than read into memory; the texts the
// system reads (the cache location list, os-release) are a few KiB.
constexpr std::size_t kMaxTextFileSize = 64u << 20;

bool isFolderAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool itemExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool itemExists(const std::string& path, bool& isFolder) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    isFolder = false;
    return false;
  }
  isFolder = S_ISDIR(st.st_mode);
  return true;
}

std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool removeItem(const std::string& given) {
  // "link/" would make lstat and the removal go through the link.
  std::string path(given);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(st.st_mode)) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  removeTree(path);
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

int moveItem(const std::string& from, const std::string& to) {
  // No fallback to a plain rename where the file system lacks the flag
  // (EINVAL): it would replace what stands at the new path.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

bool createFolder(const std::string& path) {
  if (path.empty()) return false;
  if (isFolderAt(path)) return true;
  // Each ancestor in turn, from the top; one that exists already fails with
  // EEXIST and is passed over, any other failure shows in the last check.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    ::mkdir(path.substr(0, slash).c_str(), 0777);
  }
  ::mkdir(path.c_str(), 0777);
  return isFolderAt(path);
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;        // overlong
      if (c == 0xED) hi = 0x9F;        // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;        // overlong
      if (c == 0xF4) hi = 0x8F;        // above U+10FFFF
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxSize) {
  // O_NONBLOCK so that a FIFO at the path cannot hold the caller; it has no
  // effect on the regular file that is required.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > maxSize) {
    ::close(fd);
    return std::nullopt;
  }
  // The size is only a hint: the file may grow (or, in /proc, claim to be
  // empty). Reading on to one byte past the cap sees either.
  std::string content;
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > maxSize) {
        ::close(fd);
        return std::nullopt;
      }
      content.resize(std::min(content.size() * 2 + 4096, maxSize + 1));
    }
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(used);
  return content;
}

std::optional<std::string> readTextFile(const std::string& path) {
  std::optional<std::string> text = readRegularFile(path, kMaxTextFileSize);
  if (!text || !isValidUtf8(*text)) return std::nullopt;
  return text;
}

// creat() with O_NOFOLLOW: a link planted at the marker's path fails the
// call (ELOOP) instead of truncating whatever the link leads to.
int createMarkerFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0400);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder);
  joined.push_back('/');
  joined.append(name);
  return joined;
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  path = path.substr(0, slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  return std::string(path);
}

}  // namespace vfhost
