// SPDX-License-Identifier: MIT
#include "host/files/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host/files/file_ops.h"
#include "host/base/test_dir.h"

namespace vfhost {
namespace {

using testing::TestDir;

// Device and inode are compared together, since an inode number is unique only within one file
// system. stat follows links, so path may lead through one.
bool sameObject(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Gives nothing when there is no user nobody or the tests run as that user, for then giving a file
// away would not change its owner.
std::optional<std::pair<uid_t, gid_t>> otherUser() {
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == ::geteuid()) return std::nullopt;
  return std::make_pair(nobody->pw_uid, nobody->pw_gid);
}

// --- openFolderBeneath ---

struct BeneathCase {
  const char* name;
  bool needsRoot;  // gives something away to another user
  std::function<void(const std::string& base)> prepare;
  std::string relative;
  std::string reaches;  // under base; empty: expect failure
  // Compared only when failure is expected.
  int error;
  // Empty also for failures that carry just an errno, such as a missing folder.
  std::string refusedText;  // "$" stands for base
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const BeneathCase& c, std::ostream* os) { *os << c.name; }

class BeneathTest : public ::testing::TestWithParam<BeneathCase> {};

// Makes the folders in the order given, so a parent must come before its children: "a", then
// "a/b". A failed ASSERT leaves only this helper, not the test that called it.
void folders(const std::string& base, std::initializer_list<const char*> names) {
  for (const char* name : names) ASSERT_EQ(::mkdir((base + "/" + name).c_str(), 0700), 0) << name;
}

// The text is stored unchecked, which lets rows make links that dangle or lead to themselves.
void link(const std::string& base, const char* at, const std::string& text) {
  ASSERT_EQ(::symlink(text.c_str(), (base + "/" + at).c_str()), 0) << at;
}

// lchown changes a link itself, where chown would change the folder it leads to. Rows that call
// this set needsRoot, as giving files away takes privilege.
void giveAway(const std::string& path) {
  auto other = otherUser();
  ASSERT_TRUE(other);
  ASSERT_EQ(::lchown(path.c_str(), other->first, other->second), 0) << path;
}

TEST_P(BeneathTest, OpensOneComponentAtATime) {
  const BeneathCase& c = GetParam();
  if (c.needsRoot && (::geteuid() != 0 || !otherUser())) GTEST_SKIP() << "needs root and a user nobody";
  TestDir dir;
  c.prepare(dir.path());
  UniqueFd start(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(start);
  FolderOpen opened = openFolderBeneath(start.get(), c.relative, dir.path());
  std::string refused = c.refusedText;
  // The rows are built before the scratch folder exists, so its path is filled in here.
  for (std::size_t at; (at = refused.find('$')) != std::string::npos;) refused.replace(at, 1, dir.path());
  // Checked for every row, so a success or a plain errno failure that carries a refusal text fails
  // as well.
  EXPECT_EQ(opened.refused, refused);
  // Empty stands for failure, which is why the row that stays at the start expects "." instead.
  if (c.reaches.empty()) {
    EXPECT_FALSE(opened.fd);
    EXPECT_EQ(opened.error, c.error);
  } else {
    ASSERT_TRUE(opened.fd) << std::strerror(opened.error);
    // Identity is compared rather than the path, so a walk that ends in some other folder is
    // noticed even though it gave a valid descriptor.
    EXPECT_TRUE(sameObject(opened.fd.get(), dir / c.reaches));
  }
}

const BeneathCase kBeneathCases[] = {
    {"plain_folders", false, [](const std::string& b) { folders(b, {"a", "a/b"}); }, "a//./b/", "a/b", 0, ""},
    {"search_only_folder_on_the_way", false,
     [](const std::string& b) {
       folders(b, {"a", "a/b"});
       // Mode 0100 grants search without read, so an ordinary user could not open this folder with
       // O_RDONLY. It is set last, because "a/b" could not be made inside it afterwards.
       ASSERT_EQ(::chmod((b + "/a").c_str(), 0100), 0);
     },
     "a/b", "a/b", 0, ""},
    {"empty_is_the_start", false, [](const std::string&) {}, "", ".", 0, ""},
    {"own_link_relative_text_followed", false,
     [](const std::string& b) {
       folders(b, {"a", "t"});
       // The text counts from the folder that holds the link: ".." leaves "a", then "t" is found
       // beside it.
       link(b, "a/l", "../t");
     },
     "a/l", "t", 0, ""},
    {"own_link_absolute_text_followed", false,
     [](const std::string& b) {
       folders(b, {"a", "t", "t/u"});
       // The walk starts again at "/" and passes folders that may belong to root. That is
       // accepted, since only the folder the link finally reaches must be the user's.
       link(b, "a/l", b + "/t");
     },
     "a/l/u", "t/u", 0, ""},
    {"link_in_a_links_text", false,
     [](const std::string& b) {
       folders(b, {"t", "t/x"});
       link(b, "l2", "t");
       // The queue goes from "l1" to "l2", "x", marker, and then to "t", marker, "x", marker. Both
       // "t" and "t/x" are therefore checked for their owner.
       link(b, "l1", "l2/x");
     },
     "l1", "t/x", 0, ""},
    {"link_loop", false, [](const std::string& b) { link(b, "l", "l"); }, "l", "", ELOOP, ""},
    {"dangling_link", false, [](const std::string& b) { link(b, "l", "nowhere"); }, "l", "", ENOENT, ""},
    {"file_on_the_way", false, [](const std::string& b) { EXPECT_TRUE(testing::writeFile(b + "/f", "")); }, "f/x", "",
     ENOTDIR, ""},
    {"missing", false, [](const std::string&) {}, "nope/x", "", ENOENT, ""},
    {"dot_dot_refused", false, [](const std::string& b) { folders(b, {"a", "b"}); }, "a/../b", "", EINVAL,
     ""},
    {"link_of_another_user_refused", true,
     [](const std::string& b) {
       folders(b, {"a", "t"});
       link(b, "a/l", "../t");
       // Only the link changes hands; "t" stays the user's, so the refusal must come from the
       // link's owner.
       giveAway(b + "/a/l");
     },
     "a/l", "", EPERM, "the link $/a/l belongs to another user"},
    {"folder_of_another_user_behind_own_link_refused", true,
     [](const std::string& b) {
       folders(b, {"a", "t"});
       link(b, "a/l", "../t");
       // The reverse case: the link passes its check and "t" is opened, and then the marker behind
       // it refuses the owner.
       giveAway(b + "/t");
     },
     "a/l", "", EPERM, "the folder that the link $/a/l leads to belongs to another user"},
    {"folder_of_another_user_on_the_way_without_link_is_fine", true,
     [](const std::string& b) {
       folders(b, {"a", "a/b"});
       // With no link on the way there is no marker, so the owner of "a" is never looked at.
       giveAway(b + "/a");
     },
     "a/b", "a/b", 0, ""},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ways, BeneathTest, ::testing::ValuesIn(kBeneathCases),
                         [](const auto& row) { return std::string(row.param.name); });

// --- openTrustedFolder ---

struct TrustCase {
  const char* name;
  bool needsRoot;
  // Makes base/a/b in some shape; the check is of base/a/b.
  std::function<void(const std::string& base)> prepare;
  // Passed on to openTrustedFolder, where it concerns "b" alone and not "a".
  bool lastPrivate;
  std::string refusedText;  // empty: trusted; "$" stands for base
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustTest : public ::testing::TestWithParam<TrustCase> {};

// chmod sets the mode exactly, whereas the mode given to mkdir is cut down by the umask.
void mode(const std::string& path, mode_t m) { ASSERT_EQ(::chmod(path.c_str(), m), 0) << path; }

TEST_P(TrustTest, ChecksEveryFolderFromTheRootDown) {
  const TrustCase& c = GetParam();
  if (c.needsRoot && (::geteuid() != 0 || !otherUser())) GTEST_SKIP() << "needs root and a user nobody";
  TestDir dir;
  // The scratch folder itself must be on a trusted path for any case to pass.
  ASSERT_TRUE(openTrustedFolder(dir.path(), true).fd) << openTrustedFolder(dir.path(), true).refused;
  // Runs after the scratch path was found trusted, so a refusal below can come only from the shape
  // the row makes.
  c.prepare(dir.path());
  FolderOpen opened = openTrustedFolder(dir / "a/b", c.lastPrivate);
  std::string refused = c.refusedText;
  for (std::size_t at; (at = refused.find('$')) != std::string::npos;) refused.replace(at, 1, dir.path());
  EXPECT_EQ(opened.refused, refused);
  // Every refusal in this table carries a text, so the descriptor must be valid exactly when no
  // text is expected.
  EXPECT_EQ(opened.fd.valid(), refused.empty());
  if (opened.fd) EXPECT_TRUE(sameObject(opened.fd.get(), dir / "a/b"));
}

const TrustCase kTrustCases[] = {
    {"private_folders", false, [](const std::string& b) { folders(b, {"a", "a/b"}); }, true, ""},
    {"sticky_and_open_to_all_on_the_way", false,
     [](const std::string& b) {
       folders(b, {"a", "a/b"});
       // The sticky bit makes the open "a" acceptable, and "b" keeps 0700, so lastPrivate holds
       // too.
       mode(b + "/a", 01777);
     },
     true, ""},
    {"open_to_all_not_sticky", false,
     [](const std::string& b) {
       folders(b, {"a", "a/b"});
       mode(b + "/a", 0777);
     },
     true, "$/a is writable by others and not sticky"},
    {"open_to_the_group", false,
     [](const std::string& b) {
       folders(b, {"a", "a/b"});
       // Group write alone is enough for a refusal, with the same text as for write by all.
       mode(b + "/a", 0770);
     },
     true, "$/a is writable by others and not sticky"},
    {"link_on_the_way", false,
     [](const std::string& b) {
       folders(b, {"t", "t/b"});
       // The link and its target are both the user's own, which openFolderBeneath would follow;
       // the trusted walk refuses any link.
       link(b, "a", "t");
     },
     true, "$/a is a link"},
    {"readable_by_others_is_enough_unless_private", false,
     [](const std::string& b) {
       folders(b, {"a", "a/b"});
       // 0755 lets others read but not write, so the rule for every step is met and only
       // lastPrivate could object.
       mode(b + "/a/b", 0755);
     },
     false, ""},
    {"readable_by_others_is_not_private", false,
     [](const std::string& b) {
       folders(b, {"a", "a/b"});
       mode(b + "/a/b", 0755);
     },
     true, "$/a/b is not a private folder of the user's"},
    {"owned_by_another_user", true,
     [](const std::string& b) {
       folders(b, {"a", "a/b"});
       // The mode stays 0700, so the owner is the only thing left to refuse.
       giveAway(b + "/a");
     },
     false, "$/a belongs to another user"},
};

INSTANTIATE_TEST_SUITE_P(Paths, TrustTest, ::testing::ValuesIn(kTrustCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TrustedFolder, MakesMissingFoldersPrivateAndChecksThem) {
  TestDir dir;
  // Two levels are missing, so the second is made inside the descriptor of the first, after that
  // one passed its check.
  FolderOpen made = openTrustedFolder(dir / "x/y", true, /*createMissing=*/true);
  ASSERT_TRUE(made.fd) << made.refused << std::strerror(made.error);
  struct stat st;
  ASSERT_EQ(::stat((dir / "x").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing is made below a folder that fails.
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0700), 0);
  mode(dir / "open", 0777);
  // The walk stops at "open", which 0777 without the sticky bit makes untrusted, before mkdirat is
  // reached for "z".
  EXPECT_FALSE(openTrustedFolder(dir / "open/z", false, true).fd);
  EXPECT_NE(::access((dir / "open/z").c_str(), F_OK), 0);
  EXPECT_EQ(openTrustedFolder("relative", false).error, EINVAL);
  // "x" exists by now and the path would resolve to it, yet ".." is refused from the text before
  // any folder is opened.
  EXPECT_EQ(openTrustedFolder(dir / "x/../x", false).error, EINVAL);
}

// --- moves and mounts ---

TEST(MoveNoReplaceAt, NeverReplacesBetweenOpenFolders) {
  TestDir dir;
  ASSERT_TRUE(testing::writeFile(dir / "a", "a"));
  ASSERT_TRUE(testing::writeFile(dir / "b", "b"));
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The content of "b" is read afterwards, since the error alone would not show that the target
  // was left as it was.
  EXPECT_EQ(moveNoReplaceAt(fd.get(), "a", fd.get(), "b").error, EEXIST);
  EXPECT_EQ(testing::fileContent(dir / "b"), "b");
  EXPECT_EQ(moveNoReplaceAt(fd.get(), "a", fd.get(), "c").error, 0);
  EXPECT_EQ(testing::fileContent(dir / "c"), "a");
  // "a" became "c" just above, so the source is missing now.
  EXPECT_EQ(moveNoReplaceAt(fd.get(), "a", fd.get(), "d").error, ENOENT);
}

TEST(Mounts, EntriesHoldingMounts) {
  // Holds an entry that is a mount, one with a mount deeper down, and the siblings "c2" and "cx",
  // whose names merely begin like "c".
  const std::vector<std::string> mounts = {"/", "/home", "/home/u/.cache/c/e1", "/home/u/.cache/c/e2/deep/m",
                                           "/home/u/.cache/c2/x", "/home/u/.cache/cx", "/other"};
  EXPECT_EQ(entriesHoldingMounts(mounts, "/home/u/.cache/c"), (std::set<std::string>{"e1", "e2"}));
  EXPECT_EQ(entriesHoldingMounts(mounts, "/home/u/.cache/c/"), (std::set<std::string>{"e1", "e2"}));
  EXPECT_EQ(entriesHoldingMounts(mounts, "/home/u/.cache"), (std::set<std::string>{"c", "c2", "cx"}));
  // "/" is in the list itself but gives no empty name, and "home" appears once for its several
  // mounts.
  EXPECT_EQ(entriesHoldingMounts(mounts, "/"), (std::set<std::string>{"home", "other"}));
  // The folder is a mount point with nothing mounted below it, so the set is empty.
  EXPECT_TRUE(entriesHoldingMounts(mounts, "/home/u/.cache/c/e1").empty());
}

TEST(Mounts, MountPointsAreReadWithTheirEscapesUndone) {
  TestDir dir;
  // The kernel writes this name with "\040" and "\011" in the table, so it is found only if both
  // are undone.
  std::string point = dir / "with space\tand tab";
  ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
  // Each check inside returns a number of its own, so the exit code compared with 0 at the end
  // tells which one failed.
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([&](std::string& message) {
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=0700") != 0) {
      message = "no tmpfs mount";
      return testing::kChildSkip;
    }
    auto mounts = mountPoints();
    if (!mounts) return 1;
    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto real = folderPathOf(fd.get());
    // entriesHoldingMounts compares plain text, so the folder must be named just as the mount
    // table names it.
    if (!real || *real != dir.path()) return 2;
    if (std::find(mounts->begin(), mounts->end(), point) == mounts->end()) return 3;
    if (entriesHoldingMounts(*mounts, *real) != std::set<std::string>{"with space\tand tab"}) return 4;
    return 0;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// The table as the kernel writes it, put over this process's own
// /proc/self/mountinfo by a bind mount: the fifth field of each line, escapes
// undone, relative points left out; a table over the cap is no table at all.
TEST(MountPoints, ReadsTheWholeTableAndRefusesOneOverTheCap) {
  TestDir dir;
  const std::string table = dir / "mountinfo";
  ASSERT_TRUE(testing::writeFile(table,
                                 "1 0 8:1 / / rw - ext4 /dev/x rw\n"
                                 "2 1 8:1 / /a\\040b rw - ext4 /dev/x rw\n"
                                 "3 1 0:5 /sub relative rw - tmpfs t rw\n"
                                 "4 1 0:6 / /tab\\011and\\134slash rw - tmpfs t rw"));  // no final newline
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([&](std::string& message) {
    // The file is bound over the table that mountPoints opens, so its real reading path runs on
    // known content.
    if (::mount(table.c_str(), "/proc/self/mountinfo", nullptr, MS_BIND, nullptr) != 0) {
      message = "no bind mount over /proc/self/mountinfo";
      return testing::kChildSkip;
    }
    // "\011" is 1 * 8 + 1 = 9, a tab, and "\134" is 64 + 3 * 8 + 4 = 92, a backslash. The last
    // entry also shows that a line without a final newline is read.
    const std::vector<std::string> expected = {"/", "/a b", "/tab\tand\\slash"};
    // Compares an optional with a vector, so nullopt counts as a mismatch, and so does a different
    // order.
    if (mountPoints() != expected) return 1;
    // One byte over the cap, sparse: the size alone refuses it.
    if (::truncate(table.c_str(), static_cast<off_t>(kMaxMountTableSize) + 1) != 0) return 2;
    // The first lines are still valid, so a reader that stopped at the cap would give a partial
    // table; no answer is expected instead.
    if (mountPoints().has_value()) return 3;
    return 0;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

}  // namespace
}  // namespace vfhost
