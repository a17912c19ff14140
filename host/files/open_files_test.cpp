// SPDX-License-Identifier: MIT
// The scan of what the user's processes hold, against real processes.
#include "host/files/open_files.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/files/held_open_test_support.h"
#include "host/base/test_dir.h"
#include "host/base/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using vfhost::testing::HeldBy;
using vfhost::testing::TestDir;

bool held(const vfhost::HeldOpen& scan, const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && scan.holds(st.st_dev, st.st_ino);
}

TEST(ScanHeldOpen, FindsOpenFilesWorkingFoldersAndTheFoldersAboveThem) {
  TestDir dir;
  for (const char* folder : {"open/deep", "cwd/deep", "idle", "own"}) fs::create_directories(dir / folder);
  ASSERT_TRUE(vfhost::testing::writeFile(dir / "open/deep/file", "x"));
  ASSERT_TRUE(vfhost::testing::writeFile(dir / "own/file", "x"));
  HeldBy reader("", dir / "open/deep/file");
  HeldBy worker(dir / "cwd/deep", "");
  ASSERT_TRUE(reader.ok()) << reader.why();
  ASSERT_TRUE(worker.ok()) << worker.why();
  // This process's own descriptors are its work, not a program's use.
  const vfhost::UniqueFd own(::open((dir / "own/file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(own);

  const vfhost::HeldOpen scan = vfhost::scanHeldOpen(::getuid());
  ASSERT_EQ(scan.error, 0);
  for (const char* path : {"open/deep/file", "open/deep", "open", "cwd/deep", "cwd"}) {
    EXPECT_TRUE(held(scan, dir / path)) << path;
  }
  EXPECT_TRUE(held(scan, dir.path()));
  for (const char* path : {"idle", "own", "own/file"}) EXPECT_FALSE(held(scan, dir / path)) << path;

  // Once the holders end, nothing of theirs is held: the scan saw them, not
  // the fixture.
  reader.stop();
  worker.stop();
  const vfhost::HeldOpen after = vfhost::scanHeldOpen(::getuid());
  for (const char* path : {"open/deep/file", "open", "cwd/deep", "cwd"}) EXPECT_FALSE(held(after, dir / path)) << path;
}

TEST(ScanHeldOpen, AnotherUsersProcessesAreNotCounted) {
  TestDir dir;
  fs::create_directories(dir / "cwd");
  HeldBy worker(dir / "cwd", "");
  ASSERT_TRUE(worker.ok()) << worker.why();
  const uid_t other = ::getuid() == 65534 ? 65533 : 65534;
  const vfhost::HeldOpen scan = vfhost::scanHeldOpen(other);
  EXPECT_EQ(scan.error, 0);
  EXPECT_FALSE(held(scan, dir / "cwd"));
}

// A process of the user that made itself undumpable cannot be looked at
// by the user: passed over and counted, the scan still made. As root the
// child drops to nobody first (root reads every process).
TEST(ScanHeldOpen, AProcessThatCannotBeReadIsCountedAndPassedOver) {
  TestDir dir;
  const std::string cwd = dir / "cwd";
  ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
  if (::geteuid() == 0) ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const vfhost::testing::ChildOutcome out = vfhost::testing::runInChild([&](std::string& message) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      message = "cannot drop to nobody";
      return vfhost::testing::kChildSkip;
    }
    int sync[2];
    if (::pipe(sync) != 0) return 2;
    const pid_t hidden = ::fork();
    if (hidden == 0) {
      ::close(sync[0]);
      if (::prctl(PR_SET_DUMPABLE, 0) != 0 || ::chdir(cwd.c_str()) != 0) ::_exit(1);
      ::close(sync[1]);  // ready
      ::pause();
      ::_exit(0);
    }
    ::close(sync[1]);
    char byte;
    (void)!::read(sync[0], &byte, 1);
    const vfhost::HeldOpen scan = vfhost::scanHeldOpen(::getuid());
    ::kill(hidden, SIGKILL);
    (void)::waitpid(hidden, nullptr, 0);
    message = "error " + std::to_string(scan.error) + ", unreadable " + std::to_string(scan.unreadable);
    // At least ours: other processes of the user may come and go meanwhile.
    return scan.error == 0 && scan.unreadable >= 1 && !held(scan, cwd) ? 0 : 1;
  });
  if (out.code == vfhost::testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

TEST(ScanHeldOpen, AProcFolderThatCannotBeListedIsAnErrorAndHoldsNothing) {
  TestDir dir;
  for (const std::string& proc : {dir / "missing", std::string("/dev/null")}) {
    const vfhost::HeldOpen scan = vfhost::scanHeldOpen(::getuid(), proc);
    EXPECT_NE(scan.error, 0) << proc;
    EXPECT_TRUE(scan.held.empty()) << proc;
    EXPECT_FALSE(scan.holds(0, 0));
  }
}

}  // namespace
