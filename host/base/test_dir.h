// SPDX-License-Identifier: MIT
#pragma once

// Test helpers: a scratch folder per test, removed afterwards, small file
// makers, and children for what must not outlive a test. Header-only, for the
// *_test.cpp files. Failure rule: nothing throws but std::bad_alloc; a file
// that cannot be made gives false, one that cannot be read an empty text, a
// child that cannot be had a ChildOutcome with code -1 and a message.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/base/unique_fd.h"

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

[[nodiscard]] inline bool writeFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

// The folder at path opened for reading, shared as the removal pool takes
// it; an invalid descriptor when it cannot be opened.
[[nodiscard]] inline std::shared_ptr<const UniqueFd> openFolder(const std::string& path) {
  return std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

[[nodiscard]] inline std::string fileContent(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return content;
}

// Makes levels folders "d", each in the one before, below the existing
// folder top, by descriptor (the path soon outgrows PATH_MAX), each of
// mode and, when owner is not -1, given to owner (uid and gid alike, as
// root for a test user); with bottomFile, an empty file of that name in the
// deepest. False with errno at the first step that fails.
[[nodiscard]] inline bool makeChain(const std::string& top, int levels, mode_t mode = 0755,
                                    uid_t owner = static_cast<uid_t>(-1), const char* bottomFile = nullptr) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    int next = -1;
    if (::mkdirat(fd, "d", mode) == 0) next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next >= 0 && owner != static_cast<uid_t>(-1) && ::fchown(next, owner, owner) != 0) {
      ::close(next);
      next = -1;
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
  }
  if (fd < 0) return false;
  if (bottomFile != nullptr) {
    const int file = ::openat(fd, bottomFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int err = errno;
    if (file >= 0) ::close(file);
    ::close(fd);
    errno = err;
    return file >= 0;
  }
  ::close(fd);
  return true;
}

// Runs body in a forked child, so that limits, mounts and process-wide state
// stay there. The child's exit code (128 + the signal when killed) comes back
// with whatever it wrote into message.
struct ChildOutcome {
  int code = -1;
  std::string message;
};
inline constexpr int kChildSkip = 77;

[[nodiscard]] inline ChildOutcome runInChild(const std::function<int(std::string&)>& body) {
  ChildOutcome out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.message = "pipe failed";
    return out;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string message;
    int code = body(message);
    if (!message.empty() && ::write(fds[1], message.data(), message.size()) < 0) code = 2;
    ::_exit(code);
  }
  ::close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return out;
}

// As runInChild, in a private mount namespace of the child, so that its
// mounts vanish with it; kChildSkip, with the reason, where it cannot have one.
[[nodiscard]] inline ChildOutcome runInPrivateMountNamespace(const std::function<int(std::string&)>& body) {
  return runInChild([&](std::string& message) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      message = std::string("no private mount namespace: ") + std::strerror(errno);
      return kChildSkip;
    }
    return body(message);
  });
}

}  // namespace vfhost::testing
