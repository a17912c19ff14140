// SPDX-License-Identifier: MIT
#include "host/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/file_ops.h"
#include "host/remove_tree.h"

namespace vfhost {

namespace {

// Larger text files are refused rather than read into memory; the texts the
// system reads (the cache location list, os-release) are a few KiB.
constexpr std::size_t kMaxTextFileSize = 64u << 20;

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
  const std::string path = withoutTrailingSlashes(given);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(st.st_mode)) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  removeTree(path);
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

int moveItem(const std::string& from, const std::string& to) {
  // No fallback where the file system lacks the flag (EINVAL): a plain
  // rename would replace what stands at the new path, and the folders moved
  // here cannot be hard-linked.
  return moveNoReplace(from, to, NoReplaceFallback::None).error;
}

bool createFolder(const std::string& path) {
  return createFolders(path, 0777, FolderMode::LessUmask).ok();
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

std::optional<std::string> readTextFile(const std::string& path) {
  FileRead read = readWholeFile(path, kMaxTextFileSize);
  if (!read || !isValidUtf8(read.bytes)) return std::nullopt;
  return std::move(read.bytes);
}

// creat() with O_NOFOLLOW: a link planted at the marker's path fails the
// call (ELOOP) instead of truncating whatever the link leads to.
int createMarkerFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0400);
}

}  // namespace vfhost
