// SPDX-License-Identifier: MIT
#include "host/system/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>

#include "host/files/file_ops.h"
#include "host/files/fs.h"
#include "host/system/places.h"

namespace vfhost {

RunLock RunLock::tryAcquire(const std::string& folder, const std::string& name) {
  RunLock lock;
  lock.path_ = joinPath(folder, name);
  if (folder.empty() || folder.front() != '/' || name.empty() ||
      name.find('/') != std::string::npos) {
    lock.error_ = EINVAL;
    return lock;
  }
  // Made private to the user, as the preferences store makes its folder.
  if (const FileResult made = createFolders(folder, 0700, FolderMode::Exact); !made) {
    lock.error_ = made.error;
    return lock;
  }
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    lock.error_ = errno;
    return lock;
  }
  lock.fd_.reset(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.fd_) {
    lock.error_ = errno;
    return lock;
  }
  lock.state_ = State::Busy;
  (void)lock.retry();  // the state it leaves is the answer
  return lock;
}

RunLock RunLock::tryAcquireForUser(const std::string& name) {
  const std::optional<std::string> folder = userPreferencesFolderPath();
  if (!folder) {
    RunLock lock;
    lock.error_ = ENOENT;
    return lock;
  }
  return tryAcquire(*folder, name);
}

bool RunLock::retry() {
  if (state_ != State::Busy) return state_ == State::Held;
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      state_ = State::Held;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error_ = errno;
      state_ = State::Unavailable;
      fd_.reset();
    }
    return false;
  }
}

void RunLock::release() {
  // Closing the only descriptor of the open file lets the lock go.
  fd_.reset();
  state_ = State::Unavailable;
  error_ = 0;
}

}  // namespace vfhost
