// SPDX-License-Identifier: MIT
#include "host/system/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "host/base/test_dir.h"

namespace {

using vfhost::RunLock;
using vfhost::testing::TestDir;

TEST(RunLock, OneHolderAtATimeAndTheNextOnceItIsLetGo) {
  TestDir dir;
  const std::string folder = dir / "config/ambrel/preferences";
  RunLock first = RunLock::tryAcquire(folder, "job.lock");
  ASSERT_TRUE(first.held()) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(first.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another open of the same file, also in this process, is refused.
  RunLock second = RunLock::tryAcquire(folder, "job.lock");
  // An flock belongs to the open file description, not to the process, and each tryAcquire opens
  // the file anew; so two objects of one process compete as two processes would.
  EXPECT_EQ(second.state(), RunLock::State::Busy);
  EXPECT_FALSE(second.retry());
  first.release();
  EXPECT_TRUE(second.retry());
  EXPECT_TRUE(second.held());
}

TEST(RunLock, AHolderThatDiesLetsTheLockGo) {
  TestDir dir;
  // The child answers over ready and then blocks on hold, to which nothing is written. The write
  // end of hold stays open in both processes, so that this read cannot end early at end of file.
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The lock has to be taken after the fork: a descriptor opened before it would be shared with
    // the parent, and the lock would outlive the child.
    RunLock lock = RunLock::tryAcquire(dir.path(), "job.lock");
    char byte = lock.held() ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    (void)!read(hold[0], &byte, 1);  // until killed
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  // Positive control: while the child lives, its lock holds.
  RunLock mine = RunLock::tryAcquire(dir.path(), "job.lock");
  EXPECT_EQ(mine.state(), RunLock::State::Busy);
  kill(child, SIGKILL);
  // Once the child is reaped its descriptors are closed, so the retry below cannot meet a lock
  // still held.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(mine.retry());
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);
}

TEST(RunLock, UnavailableWithTheCause) {
  TestDir dir;
  // The link dangles: opened without O_NOFOLLOW, O_CREAT would make its target.
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "job.lock").c_str()), 0);
  RunLock linked = RunLock::tryAcquire(dir.path(), "job.lock");
  EXPECT_EQ(linked.state(), RunLock::State::Unavailable);
  EXPECT_EQ(linked.error(), ELOOP);
  struct stat st {};
  EXPECT_NE(::lstat((dir / "elsewhere").c_str(), &st), 0);  // nothing made through the link

  ASSERT_TRUE(vfhost::testing::writeFile(dir / "file", ""));
  EXPECT_EQ(RunLock::tryAcquire(dir / "file/sub", "job.lock").error(), ENOTDIR);
  EXPECT_EQ(RunLock::tryAcquire("relative", "job.lock").error(), EINVAL);
  EXPECT_EQ(RunLock::tryAcquire(dir.path(), "a/b").error(), EINVAL);

  // Root passes over permission bits, so the 0500 folder below would not give EACCES.
  if (geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  ASSERT_EQ(mkdir((dir / "closed").c_str(), 0500), 0);
  EXPECT_EQ(RunLock::tryAcquire(dir / "closed/ambrel", "job.lock").error(), EACCES);
}

TEST(RunLock, UserFolderFollowsTheConfigurationHome) {
  const char* savedHome = std::getenv("HOME");
  // Copied because a later setenv may invalidate the pointer getenv gave; the pointer itself then
  // serves only to tell a set HOME from an unset one.
  const std::string home = savedHome ? savedHome : "";
  setenv("XDG_CONFIG_HOME", "/x/conf/", 1);
  EXPECT_EQ(vfhost::userPreferencesFolderPath(), "/x/conf/ambrel/preferences");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", "/h", 1);
  EXPECT_EQ(vfhost::userPreferencesFolderPath(), "/h/.config/ambrel/preferences");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "not/absolute", 1);
  EXPECT_EQ(vfhost::userPreferencesFolderPath(), std::nullopt);
  if (savedHome) setenv("HOME", home.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
