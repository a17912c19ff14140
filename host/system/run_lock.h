// SPDX-License-Identifier: MIT
#pragma once

// The lock a long-running job holds for its whole life, so that the next one
// can tell a job that is still running from one that died: an flock on a
// per-user file beside the user's preferences. The kernel lets the lock go
// when the holder dies, however it dies. Failure rule: nothing throws; a lock
// file that cannot be had is the state Unavailable, with its errno.

#include <string>

#include "host/base/export.h"
#include "host/system/places.h"
#include "host/base/unique_fd.h"

namespace vfhost {

class VF_EXPORT RunLock {
 public:
  enum class State {
    Held,         // this object holds the lock
    Busy,         // another holder has it (another process, or another
                  // object of this one)
    Unavailable,  // the lock file could not be made or opened (see error())
  };

  // Opens (creating, mode 0600) the file name in folder, which is made with
  // any missing parents (mode 0700) first, and tries once to lock it without
  // waiting. The file is opened through the folder's descriptor and never
  // through a link at its own name. Any thread.
  [[nodiscard]] static RunLock tryAcquire(const std::string& folder, const std::string& name);

  // As tryAcquire, in userPreferencesFolderPath().
  [[nodiscard]] static RunLock tryAcquireForUser(const std::string& name);

  RunLock() = default;
  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) noexcept = default;

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] bool held() const { return state_ == State::Held; }
  // The errno that made the lock Unavailable; 0 otherwise.
  [[nodiscard]] int error() const { return error_; }
  // The lock file's path, for messages.
  [[nodiscard]] const std::string& path() const { return path_; }

  // A Busy lock tries once more without waiting; true once it is Held.
  // Held: true at once. Unavailable: false. The thread that uses the object.
  [[nodiscard]] bool retry();

  // Lets the lock go (also done by the destructor); the state becomes
  // Unavailable with error 0.
  void release();

 private:
  UniqueFd fd_;
  State state_ = State::Unavailable;
  int error_ = 0;
  std::string path_;
};

}  // namespace vfhost
