// SPDX-License-Identifier: MIT
#pragma once

// Test helpers for the keep rules: item times set as `touch -d` sets them,
// and a real process of the test's user that holds a file open or works in
// a folder until it is ended. Header-only. Failure rule: nothing throws but
// std::bad_alloc; a time that cannot be set gives false, a process that
// cannot be had a HeldBy whose ok() is false, with the reason.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace vfhost::testing {

// Sets the item's access and modification times (a link's own) to
// accessAgo and modifyAgo seconds before now.
[[nodiscard]] inline bool setAge(const std::string& path, long accessAgo, long modifyAgo) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {{now.tv_sec - accessAgo, 0}, {now.tv_sec - modifyAgo, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}
[[nodiscard]] inline bool setAge(const std::string& path, long ago) { return setAge(path, ago, ago); }

// A `sleep` of the test's user started with its working folder at cwd (""
// keeps the test's) and, when file is not empty, that file open for
// reading (as `sleep 600 <file` would have it). Ready once constructed:
// the folder was entered and the file opened before the program started.
class HeldBy {
 public:
  HeldBy(const std::string& cwd, const std::string& file) {
    int sync[2];
    if (::pipe2(sync, O_CLOEXEC) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sync[0]);
      char failed = 1;
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        (void)!::write(sync[1], &failed, 1);
        ::_exit(1);
      }
      if (!file.empty() && ::open(file.c_str(), O_RDONLY) < 0) {
        (void)!::write(sync[1], &failed, 1);
        ::_exit(1);
      }
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      (void)!::write(sync[1], &failed, 1);
      ::_exit(127);
    }
    ::close(sync[1]);
    char byte = 0;
    // End of file: the program is running (the pipe closed with the exec).
    const ssize_t n = pid_ > 0 ? ::read(sync[0], &byte, 1) : -1;
    ::close(sync[0]);
    if (pid_ < 0) why_ = std::strerror(errno);
    if (n != 0) {
      why_ = "the holder could not start in " + cwd + " with " + file;
      stop();
    }
  }
  ~HeldBy() { stop(); }
  HeldBy(const HeldBy&) = delete;
  HeldBy& operator=(const HeldBy&) = delete;

  [[nodiscard]] bool ok() const { return pid_ > 0 && why_.empty(); }
  [[nodiscard]] const std::string& why() const { return why_; }

  // Ends the process and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string why_;
};

}  // namespace vfhost::testing
