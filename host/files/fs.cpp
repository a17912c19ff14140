// SPDX-License-Identifier: MIT
#include "host/files/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/files/file_ops.h"
#include "host/files/remove_tree.h"
#include "host/base/utf8.h"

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
  (void)::closedir(dir);  // only read: nothing of ours is lost if it fails
  return names;
}

bool removeItem(const std::string& path) {
  // One walk on descriptors whatever stands there, so that what tells a
  // file from a folder and what removes it look at the same object; "link/"
  // names the link (removeTree drops final "/"s).
  RemoveOptions options;
  options.countBytes = false;
  return removeTree(path, options).failed == 0;
}

FileResult moveItem(const std::string& from, const std::string& to) {
  // No fallback where the file system lacks the flag (EINVAL): a plain
  // rename would replace what stands at the new path, and the folders moved
  // here cannot be hard-linked.
  return moveNoReplace(from, to, NoReplaceFallback::None);
}

bool createFolder(const std::string& path) {
  return createFolders(path, 0777, FolderMode::LessUmask).ok();
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // Plain ASCII needs no decoding: most of every file this reads.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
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
UniqueFd createMarkerFile(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0400));
}

}  // namespace vfhost
