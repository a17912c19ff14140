// SPDX-License-Identifier: MIT
#pragma once

// Test helpers: a fresh ext4 image or tmpfs mounted in a private mount
// namespace, and a large folder to list or remove on it. Root only: without
// root, loop devices or mkfs.ext4 the child answers kChildSkip with the
// reason. Failure rule: a step that fails gives false or a non-zero code
// with the reason in the report. Call from the test's main thread.

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/base/test_dir.h"
#include "host/base/unique_fd.h"

extern char** environ;

namespace vfhost::testing {

// Runs a program, its output discarded; true when it exits 0.
inline bool runQuietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return err == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Mounts a fresh ext4 image (made in scratch) on mountPoint, through a loop
// device that detaches itself once the mount goes with the child's mount
// namespace. kChildSkip with the reason when there is no mkfs.ext4 or no
// loop device; 0 when mounted.
inline int mountExt4(const std::string& scratch, const std::string& mountPoint, std::string& report) {
  const std::string image = scratch + "/ext4.img";
  {
    UniqueFd file(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file || ::ftruncate(file.get(), 64 << 20) != 0) {
      report = "cannot make the image: " + std::string(std::strerror(errno));
      return 1;
    }
  }
  // Inodes to spare for the largest folder below (the default ratio gives
  // 4,096 on 64 MiB).
  if (!runQuietly({"mkfs.ext4", "-q", "-F", "-N", "16384", image})) {
    report = "mkfs.ext4 is not installed or failed (scripts/deps.sh test installs e2fsprogs)";
    return kChildSkip;
  }
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  std::string device;
  UniqueFd loop;  // held until mounted: the device detaches with its last holder
  // Tests running side by side may be handed the same free device: the one
  // that attaches second is told EBUSY and asks again.
  for (int tries = 0;; ++tries) {
    const int number = control ? ::ioctl(control.get(), LOOP_CTL_GET_FREE) : -1;
    if (number < 0) {
      report = "no loop devices: " + std::string(std::strerror(errno));
      return kChildSkip;
    }
    device = "/dev/loop" + std::to_string(number);
    loop = UniqueFd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop || !backing) {
      report = "no loop device node " + device + ": " + std::strerror(errno);
      return kChildSkip;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) break;
    if (errno != EBUSY || tries == 16) {
      report = "cannot attach " + device + ": " + std::strerror(errno);
      return kChildSkip;
    }
  }
  if (::mount(device.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) {
    report = "cannot mount the ext4 image: " + std::string(std::strerror(errno));
    return 1;
  }
  return 0;
}

enum class Fs { Ext4, Tmpfs };

// Runs body in a private mount namespace with a fresh file system of the
// kind on a folder of its own; skips, with the reason, where that cannot be.
inline ChildOutcome onFileSystem(Fs fs, const std::function<int(const std::string& root, std::string&)>& body) {
  if (::geteuid() != 0) return {kChildSkip, "needs root for loop and tmpfs mounts"};
  TestDir scratch;
  const std::string root = scratch / "mnt";
  if (::mkdir(root.c_str(), 0700) != 0) return {1, "mkdir failed"};
  return runInPrivateMountNamespace([&](std::string& report) {
    if (fs == Fs::Ext4) {
      const int code = mountExt4(scratch.path(), root, report);
      if (code != 0) return code;
    } else if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64m") != 0) {
      report = "no tmpfs: " + std::string(std::strerror(errno));
      return kChildSkip;
    }
    return body(root, report);
  });
}

// A folder "big" of files f0... and a few subfolders s0... with files of
// their own; what it holds, by name, with each inode.
struct BigFolder {
  std::string path;
  std::map<std::string, ino_t> files;  // the direct non-folders
  std::size_t items = 0;               // everything removed with it, itself included
};

inline bool makeBigFolder(const std::string& root, std::size_t files, std::size_t subfolders, BigFolder& out) {
  out.path = root + "/big";
  if (::mkdir(out.path.c_str(), 0755) != 0) return false;
  out.items = 1;
  // Folders and files interleaved, so that the folders' inodes fall among
  // the files'.
  for (std::size_t i = 0; i < files; ++i) {
    if (subfolders != 0 && i % (files / subfolders) == 0 && i / (files / subfolders) < subfolders) {
      const std::string sub = out.path + "/s" + std::to_string(i);
      if (::mkdir(sub.c_str(), 0755) != 0) return false;
      for (int j = 0; j < 3; ++j) {
        if (!writeFile(sub + "/g" + std::to_string(j), "x")) return false;
      }
      out.items += 4;
    }
    const std::string name = "f" + std::to_string(i);
    if (!writeFile(out.path + "/" + name, "x")) return false;
    struct stat st;
    if (::lstat((out.path + "/" + name).c_str(), &st) != 0) return false;
    out.files[name] = st.st_ino;
    ++out.items;
  }
  return true;
}

// The direct non-folders of big in the order a listing gives them.
inline std::vector<std::string> listingOrder(const BigFolder& big) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(big.path.c_str());
  if (dir == nullptr) return names;
  while (dirent* d = ::readdir(dir)) {
    if (big.files.count(d->d_name) != 0) names.emplace_back(d->d_name);
  }
  ::closedir(dir);
  return names;
}

inline std::vector<std::string> inodeOrder(const BigFolder& big) {
  std::vector<std::string> names;
  for (const auto& [name, ino] : big.files) names.push_back(name);
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return big.files.at(a) < big.files.at(b); });
  return names;
}

}  // namespace vfhost::testing
