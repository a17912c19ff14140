/*
 * Gives each TestDir object a new folder under the system's temporary folder and removes the whole
 * tree when the object is destroyed. Paths are plain strings: operator/ builds them, and writeFile
 * and fileContent open them. A failed mkdtemp leaves path() empty, which the destructor takes as
 * nothing to remove.
 */
#pragma once

// Test helpers: a scratch folder per test, removed afterwards, and small file
// makers. Header-only, for the *_test.cpp files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace vfhost::testing {

class TestDir {
 public:
  TestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vf-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TestDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Give back permissions a test took away, so that the cleanup can enter.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      // The iterator opens a folder when it moves on, so the mode is mended before the folder's
      // entries are read. Links are left out because chmod would follow them out of the tree.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline bool writeFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // Closes even after a failed write, since close stands first; a short write counts as failure.
  return ::close(fd) == 0 && ok;
}

inline std::string fileContent(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return content;
}

}  // namespace vfhost::testing
