// SPDX-License-Identifier: MIT
#include "host/files/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "host/base/test_dir.h"

namespace vfhost {
namespace {

using ::testing::UnorderedElementsAre;
using vfhost::testing::fileContent;
using vfhost::testing::TestDir;
using vfhost::testing::writeFile;

// A small tree with every kind of item the tests look at.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test acts on paths built
    // from an empty base.
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(writeFile(dir / "file", "content"));
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir / "folder/inner", "x"));
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
    // The link targets are relative, so they resolve from the folder that holds the link, wherever
    // the test folder stands.
    ASSERT_EQ(::symlink("file", (dir / "linkToFile").c_str()), 0);
    ASSERT_EQ(::symlink("folder", (dir / "linkToFolder").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  }

  // lstat looks at the link itself. itemExists answers false for "dangling" before and after its
  // removal, so only this check can show that the link has gone.
  bool present(const std::string& name) {
    struct stat st;
    return ::lstat((dir / name).c_str(), &st) == 0;
  }

  TestDir dir;
};

// Both overloads run on the same rows and must agree. For an absent item the expected isFolder is
// false, and "file/below" is absent because stat cannot go through a regular file.
TEST_F(FsTest, ItemExistsFollowsLinks) {
  struct Case {
    const char* name;
    bool exists;
    bool isFolder;
  };
  const Case cases[] = {
      {"file", true, false},          {"folder", true, true},        {"linkToFile", true, false},
      {"linkToFolder", true, true},   {"dangling", false, false},    {"missing", false, false},
      {"file/below", false, false},   {"linkToFolder/inner", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(itemExists(dir / c.name), c.exists);
    bool isFolder = !c.isFolder;  // must be overwritten either way
    EXPECT_EQ(itemExists(dir / c.name, isFolder), c.exists);
    EXPECT_EQ(isFolder, c.isFolder);
  }
}

TEST_F(FsTest, FolderEntriesListsOneLevelWithHiddenNames) {
  ASSERT_TRUE(writeFile(dir / "folder/.hidden", ""));
  ASSERT_EQ(::mkdir((dir / "folder/sub").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(dir / "folder/sub/deeper", ""));
  EXPECT_THAT(folderEntries(dir / "folder"), UnorderedElementsAre("inner", ".hidden", "sub"));
  // opendir follows the link, so the listing is that of the folder behind it.
  EXPECT_THAT(folderEntries(dir / "linkToFolder"), UnorderedElementsAre("inner", ".hidden", "sub"));
  EXPECT_TRUE(folderEntries(dir / "empty").empty());
  // opendir fails for each of these names, and the answer is the same empty list that a really
  // empty folder gives. A caller cannot tell the two apart from folderEntries alone.
  for (const char* none : {"missing", "file", "dangling"}) {
    EXPECT_TRUE(folderEntries(dir / none).empty()) << none;
  }
}

TEST_F(FsTest, RemoveItemTakesLinksNotWhatTheyLeadTo) {
  EXPECT_TRUE(removeItem(dir / "file"));
  EXPECT_FALSE(present("file"));
  // To the kernel a final "/" after a link means the folder behind it. The two checks that follow
  // show that the link went and that the folder kept its file.
  EXPECT_TRUE(removeItem(dir / "linkToFolder/"));
  EXPECT_FALSE(present("linkToFolder"));
  EXPECT_EQ(fileContent(dir / "folder/inner"), "x");
  ASSERT_EQ(::symlink("folder", (dir / "linkToFolder").c_str()), 0);
  EXPECT_TRUE(removeItem(dir / "linkToFolder"));
  EXPECT_FALSE(present("linkToFolder"));
  EXPECT_EQ(fileContent(dir / "folder/inner"), "x");
  EXPECT_TRUE(removeItem(dir / "dangling"));
  EXPECT_FALSE(present("dangling"));
  // Nothing there is already the wanted outcome.
  EXPECT_TRUE(removeItem(dir / "missing"));
  // "file" went in the first step, so linkToFile leads nowhere by now and nothing can stand below
  // it. That counts as already removed.
  EXPECT_TRUE(removeItem(dir / "linkToFile/below"));
}

TEST_F(FsTest, RemoveItemTakesFoldersWhole) {
  ASSERT_TRUE(createFolder(dir / "folder/sub/deeper"));
  ASSERT_TRUE(writeFile(dir / "folder/sub/deeper/.hidden", "h"));
  // Seen from folder/sub, this link leads out of the tree to dir/file. A removal that followed it
  // would take that file, which the content check below would show.
  ASSERT_EQ(::symlink("../../file", (dir / "folder/sub/up").c_str()), 0);
  EXPECT_TRUE(removeItem(dir / "folder"));
  EXPECT_FALSE(present("folder"));
  EXPECT_EQ(fileContent(dir / "file"), "content");
  EXPECT_TRUE(removeItem(dir / "empty/"));
  EXPECT_FALSE(present("empty"));
}

TEST_F(FsTest, RemoveItemFailureLeavesItem) {
  // procfs refuses unlink to everyone, root included.
  EXPECT_FALSE(removeItem("/proc/self/status"));
  EXPECT_TRUE(itemExists("/proc/self/status"));
}

// The rows share one tree, so each move has to fail without changing anything. A move that went
// through would alter what the later rows find.
TEST_F(FsTest, MoveItemNeverReplaces) {
  struct Case {
    const char* from;
    const char* to;
    int error;
  };
  const Case cases[] = {
      {"file", "empty", EEXIST},          // an empty folder would be replaced by rename(2)
      {"empty", "folder", EEXIST},
      {"folder", "empty", EEXIST},
      {"linkToFile", "folder", EEXIST},
      {"dangling", "linkToFile", EEXIST},  // a dangling link stands there too
      {"file", "dangling", EEXIST},
      {"missing", "new", ENOENT},
      {"file", "missing/new", ENOENT},
      {"file", "file/new", ENOTDIR},
      {"folder", "folder/sub", EINVAL},   // into itself
  };
  // One regular file onto another is the case where a plain rename(2) succeeds and silently drops
  // the target, so the contents of both are checked as well as the errno.
  ASSERT_TRUE(writeFile(dir / "other", "other content"));
  EXPECT_EQ(moveItem(dir / "file", dir / "other").error, EEXIST);
  EXPECT_EQ(fileContent(dir / "file"), "content");
  EXPECT_EQ(fileContent(dir / "other"), "other content");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(moveItem(dir / c.from, dir / c.to).error, c.error);
  }
  // The errno alone does not prove that nothing was touched. These checks show that the sources
  // kept their contents and that no refused move left anything in "empty".
  EXPECT_EQ(fileContent(dir / "file"), "content");
  EXPECT_EQ(fileContent(dir / "folder/inner"), "x");
  EXPECT_TRUE(folderEntries(dir / "empty").empty());
}

TEST_F(FsTest, MoveItemMovesFilesFoldersAndLinks) {
  EXPECT_EQ(moveItem(dir / "file", dir / "empty/file").error, 0);
  EXPECT_EQ(fileContent(dir / "empty/file"), "content");
  EXPECT_FALSE(present("file"));
  EXPECT_EQ(moveItem(dir / "folder", dir / "moved").error, 0);
  EXPECT_EQ(fileContent(dir / "moved/inner"), "x");
  EXPECT_EQ(moveItem(dir / "dangling", dir / "empty/dangling").error, 0);
  // readlink does not terminate what it writes. The zeroed buffer and the size less one keep a
  // final NUL for the string comparison.
  char target[64] = {};
  EXPECT_GT(::readlink((dir / "empty/dangling").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "nowhere");
}

TEST_F(FsTest, MoveItemAcrossFileSystemsFails) {
  struct stat here, shm;
  // On a single file system the move would succeed and leave the file in /dev/shm, so the test
  // runs only when the device numbers differ.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the test folder";
  }
  // The process id keeps runs at the same time from sharing a name. EXDEV has to reach the caller,
  // with the source still in place.
  EXPECT_EQ(moveItem(dir / "file", "/dev/shm/vf-fs-test-" + std::to_string(::getpid())).error, EXDEV);
  EXPECT_EQ(fileContent(dir / "file"), "content");
}

TEST_F(FsTest, CreateFolderMakesParentsWithDefaultMode) {
  // The umask belongs to the whole process. Fixing it at 022 gives 0777 less 022 = 0755 whatever
  // the caller's setting, and it is put back before the first ASSERT that could leave the test
  // early.
  mode_t old = ::umask(022);
  EXPECT_TRUE(createFolder(dir / "a/b/c"));
  // A folder that already stands there is a success, so the same call can be repeated.
  EXPECT_TRUE(createFolder(dir / "a/b/c"));
  EXPECT_TRUE(createFolder(dir / "x//y/"));
  ::umask(old);
  for (const char* name : {"a", "a/b", "a/b/c", "x/y"}) {
    struct stat st;
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a stray
    // special bit fails the test too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }
}

// The result tells whether a folder stands at the path afterwards, not whether one was made. A
// link to a folder is enough and can also be a parent, while a file, or a link to one, is not
// replaced.
TEST_F(FsTest, CreateFolderOutcome) {
  struct Case {
    const char* name;
    bool result;
  };
  const Case cases[] = {
      {"folder", true},         {"linkToFolder", true},  {"linkToFolder/new", true},
      {"file", false},          {"file/new", false},     {"linkToFile", false},
      {"dangling", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(createFolder(dir / c.name), c.result) << c.name;
  }
  EXPECT_EQ(fileContent(dir / "file"), "content");
  // A failed call on "dangling" must not have made the folder that the link names.
  EXPECT_FALSE(itemExists(dir / "nowhere"));
  EXPECT_FALSE(createFolder(""));
}

// The bytes are a std::string with its own length, so the NulByte row can hold a NUL in the
// middle. PrintTo gives GoogleTest the row's name to print in place of raw, perhaps invalid,
// bytes.
struct TextCase {
  const char* name;
  std::string bytes;
  bool valid;
  friend void PrintTo(const TextCase& row, std::ostream* out) { *out << row.name; }
};

class ReadTextFileTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReadTextFileTest, AcceptsOnlyStrictUtf8) {
  TestDir dir;
  const TextCase& c = GetParam();
  ASSERT_TRUE(writeFile(dir / "text", c.bytes));
  std::optional<std::string> text = readTextFile(dir / "text");
  // This has to be an ASSERT: it stops the test before the dereference below when a valid text was
  // refused.
  ASSERT_EQ(text.has_value(), c.valid);
  if (c.valid) {
    EXPECT_EQ(*text, c.bytes);
  }
}

// Several rows sit on either side of a limit: Highest and AboveMax, LastBeforeSurrogates and
// Surrogate. The row names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ReadTextFileTest,
    ::testing::Values(
        TextCase{"Empty", "", true}, TextCase{"Ascii", "a/b\r\n~/c/*\n", true},
        TextCase{"TwoByte", "caf\xC3\xA9", true}, TextCase{"ThreeByte", "\xE2\x82\xAC", true},
        TextCase{"FourByte", "\xF0\x9D\x84\x9E", true}, TextCase{"Highest", "\xF4\x8F\xBF\xBF", true},
        TextCase{"LastBeforeSurrogates", "\xED\x9F\xBF", true},
        TextCase{"NulByte", std::string("a\0b", 3), true},
        TextCase{"OverlongTwo", "\xC0\xAF", false}, TextCase{"OverlongC1", "\xC1\xBF", false},
        TextCase{"OverlongThree", "\xE0\x80\xAF", false},
        TextCase{"OverlongFour", "\xF0\x80\x80\xAF", false},
        TextCase{"Surrogate", "\xED\xA0\x80", false}, TextCase{"AboveMax", "\xF4\x90\x80\x80", false},
        TextCase{"F5Lead", "\xF5\x80\x80\x80", false}, TextCase{"LoneContinuation", "a\x80", false},
        TextCase{"Truncated", "\xE2\x82", false}, TextCase{"BadContinuation", "\xE2\x28\xA1", false},
        TextCase{"Latin1", "caf\xE9", false}, TextCase{"FF", "\xFF", false}),
    [](const ::testing::TestParamInfo<TextCase>& row) { return std::string(row.param.name); });

TEST_F(FsTest, ReadTextFileRefusesWhatIsNoFile) {
  EXPECT_EQ(readTextFile(dir / "file"), "content");
  EXPECT_EQ(readTextFile(dir / "linkToFile"), "content");
  for (const char* name : {"missing", "folder", "dangling", "file/below"}) {
    EXPECT_FALSE(readTextFile(dir / name).has_value()) << name;
  }
  // A FIFO with no writer must not hold the reader.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A plain blocking open of the FIFO would hang and not reach the check below. The limit catches
  // a reader that gives up only after a long wait, and the steady clock ignores changes of the
  // system time.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(readTextFile(dir / "fifo").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ReadTextFile, ReadsOnPastTheSizeTheFileClaims) {
  // Files in /proc give a size of 0 and still hold text.
  std::optional<std::string> status = readTextFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  // rfind with position 0 can match only at the very start, so it works as a "starts with" test.
  EXPECT_EQ(status->rfind("Name:", 0), 0u);
  // The newline in front keeps "PPid:" and "TracerPid:" from matching.
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

TEST_F(FsTest, CreateMarkerFileIsOwnerReadOnly) {
  // The umask 022 takes no bit from 0400, so the mode checked below is exactly the one asked for.
  // That mode governs later opens; this descriptor is open for writing all the same.
  mode_t old = ::umask(022);
  UniqueFd fd = createMarkerFile(dir / "marker");
  ::umask(old);
  ASSERT_GE(fd.get(), 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_size, 0);
  // release() gives up ownership, so the descriptor is closed once, here, where the result can be
  // checked.
  EXPECT_EQ(::close(fd.release()), 0);
  for (const char* name : {"missing/marker", "file/marker", "folder"}) {
    EXPECT_EQ(createMarkerFile(dir / name).get(), -1) << name;
  }
}

// Exactly one "/" stands at the seam: "/home/u/" and "/a" give "/home/u/a", and "//a" loses both
// of its slashes. An empty name still adds the "/", a final "/" in the name stays, and "~" is not
// expanded.
TEST(PathStrings, JoinPath) {
  struct Case {
    const char* folder;
    const char* name;
    const char* joined;
  };
  const Case cases[] = {
      {"/home/u", "a/b", "/home/u/a/b"}, {"/home/u", "/a", "/home/u/a"},
      {"/home/u/", "a", "/home/u/a"},    {"/home/u/", "/a", "/home/u/a"},
      {"/home/u", "//a", "/home/u/a"},   {"/", "a", "/a"},
      {"/home/u", "~a", "/home/u/~a"},   {"/home/u", "a/", "/home/u/a/"},
      {"/home/u", "", "/home/u/"},       {"/x", "Cleanup At Startup", "/x/Cleanup At Startup"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinPath(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
  }
}

// Slashes around the last component belong to neither part: "/a/b//c" gives "c" and "/a/b". The
// root is its own last component and parent, and a bare "a" has the parent "", not the "." that
// dirname(3) gives.
TEST(PathStrings, LastComponentAndParent) {
  struct Case {
    const char* path;
    const char* last;
    const char* parent;
  };
  const Case cases[] = {
      {"/a/b/c", "c", "/a/b"},  {"/a/b/c/", "c", "/a/b"}, {"/a/b//c", "c", "/a/b"},
      {"/a", "a", "/"},         {"/", "/", "/"},          {"//", "/", "/"},
      {"a/b", "b", "a"},        {"a", "a", ""},           {"", "", ""},
      {"/v/ambrel-0/0/", "0", "/v/ambrel-0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
    EXPECT_EQ(deletingLastPathComponent(c.path), c.parent) << c.path;
  }
}

// Only final slashes go, so "a//b/" keeps its inner pair. A path made of slashes alone keeps one,
// since an empty result would no longer name the root.
TEST(PathStrings, WithoutTrailingSlashes) {
  struct Case {
    const char* path;
    const char* stripped;
  };
  const Case cases[] = {
      {"/a/b/", "/a/b"}, {"/a/b///", "/a/b"}, {"/a/b", "/a/b"}, {"link/", "link"},
      {"/", "/"},        {"///", "/"},        {"", ""},         {"a//b/", "a//b"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutTrailingSlashes(c.path), c.stripped) << c.path;
}

}  // namespace
}  // namespace vfhost
