// SPDX-License-Identifier: MIT
#include "host/files/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/base/test_dir.h"
#include "host/base/unique_fd.h"

namespace vfhost {
namespace {

using vfhost::testing::fileContent;
using vfhost::testing::TestDir;
using vfhost::testing::writeFile;

// The iterator skips "." and ".." but yields dotfiles, so a leftover ".target." temporary file
// would show up in the list. It yields entries in no set order, hence the sort: callers compare
// the whole list with a literal one.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a symbolic link reports itself and not what it points to. The type bits are kept
// for S_ISLNK, and callers mask with 07777 to compare permissions. A missing path gives 0, which
// matches no file type.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// ---- The atomic write's failures, made through its seam ----------------------

// Arms the seam for one test and disarms it whatever the test's outcome.
class FailingStep {
 public:
  // The seam is process-wide state, so the guard needs a name and must outlive the writes it is
  // meant to fail. Its destructor also runs when an ASSERT returns early, which keeps the failure
  // out of later tests.
  FailingStep(AtomicWriteStep step, int error) { setAtomicWriteFailureForTesting(step, error); }
  ~FailingStep() { setAtomicWriteFailureForTesting(AtomicWriteStep::None, 0); }
  FailingStep(const FailingStep&) = delete;
  FailingStep& operator=(const FailingStep&) = delete;
};

// The error is both what the seam injects and what the write must answer.
struct StepCase {
  const char* name;
  AtomicWriteStep step;
  int error;
};
// Failures name the row, not its bytes.
void PrintTo(const StepCase& row, std::ostream* out) { *out << row.name; }

class AtomicWriteFailure : public ::testing::TestWithParam<StepCase> {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs without the old content
  // it compares against.
  void SetUp() override { ASSERT_TRUE(writeFile(target, "old")); }
  TestDir dir;
  // Built from dir, which therefore has to stay declared above it: members are initialised in
  // declaration order.
  const std::string target = dir / "target";
};

// Before the rename nothing of the new file may show: the old content stays
// and the temporary file is gone, with the step's errno as the answer.
TEST_P(AtomicWriteFailure, LeavesTheTargetAndNoTemporaryFile) {
  // Stays armed to the end of the test, so both writes below fail at the same step.
  FailingStep failing(GetParam().step, GetParam().error);
  const FileResult result = writeFileAtomically(target, "new content", 0600);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, GetParam().error);
  EXPECT_EQ(fileContent(target), "old");
  // Comparing the whole listing catches a temporary file under any name, not just the expected
  // one.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
  // Also with the store's own prefix and the folder sync required.
  AtomicWriteOptions options;
  // The temporary file is now "target~tmp-" plus six characters, so the cleanup is checked for a
  // caller's prefix too.
  options.temporaryPrefix = "target~tmp-";
  // The write fails before it reaches the folder sync, so this option must not change the error.
  options.requireFolderSync = true;
  EXPECT_EQ(writeFileAtomically(target, "new content", 0600, options).error, GetParam().error);
  EXPECT_EQ(fileContent(target), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
}

// Only steps up to the rename belong here, since the test expects the old content to survive.
// FolderSync comes after the rename and has its own test below.
const StepCase kSteps[] = {
    {"writeNoSpace", AtomicWriteStep::Write, ENOSPC},
    {"writeIo", AtomicWriteStep::Write, EIO},
    {"fsyncIo", AtomicWriteStep::Sync, EIO},
    {"renameCrossDevice", AtomicWriteStep::Rename, EXDEV},
    {"renameNoPermission", AtomicWriteStep::Rename, EACCES},
};
// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Steps, AtomicWriteFailure, ::testing::ValuesIn(kSteps),
                         [](const auto& row) { return std::string(row.param.name); });

// After the rename the new file is in place whatever the folder's fsync
// gives; only a caller that asked for it hears of that failure.
TEST(AtomicWrite, FolderSyncFailureCountsOnlyWhenRequired) {
  TestDir dir;
  const std::string target = dir / "target";
  FailingStep failing(AtomicWriteStep::FolderSync, EIO);
  EXPECT_TRUE(writeFileAtomically(target, "first").ok());
  EXPECT_EQ(fileContent(target), "first");
  AtomicWriteOptions required;
  required.requireFolderSync = true;
  // The error arrives although the new content is already in place: the rename is not undone.
  EXPECT_EQ(writeFileAtomically(target, "second", 0644, required).error, EIO);
  EXPECT_EQ(fileContent(target), "second");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
}

// The positive control of the seam: disarmed, the same writes go through.
TEST(AtomicWrite, WritesOnceTheSeamIsDisarmed) {
  TestDir dir;
  const std::string target = dir / "target";
  { FailingStep failing(AtomicWriteStep::Rename, EXDEV); }
  // Creating a file with mode 0640 under this mask would give 0600; the write ends at 0640 because
  // fchmod ignores the umask. The old mask is put back before the checks, as it belongs to the
  // whole process.
  const mode_t old = ::umask(077);
  const FileResult result = writeFileAtomically(target, "new", 0640);
  ::umask(old);
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(fileContent(target), "new");
  EXPECT_EQ(modeOf(target) & 07777, 0640u);  // exactly, whatever the umask
}

TEST(AtomicWrite, PathWithoutAFileNameIsRefused) {
  TestDir dir;
  for (const std::string& path : {std::string(), dir / "", dir / ".", dir / ".."})
    EXPECT_EQ(writeFileAtomically(path, "x").error, EINVAL) << path;
  // The write does not create parents: making the temporary file fails first, with ENOENT.
  EXPECT_EQ(writeFileAtomically(dir / "missing/file", "x").error, ENOENT);
  EXPECT_TRUE(entries(dir.path()).empty());
}

// ---- Bounded reads -----------------------------------------------------------

TEST(ReadWholeFile, AnswersTheCause) {
  TestDir dir;
  ASSERT_TRUE(writeFile(dir / "file", "12345"));
  // Nothing ever opens this FIFO for writing, so a blocking open for reading would hang the test.
  // With O_NONBLOCK the open succeeds, and the type check then answers EINVAL.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);

  // The cap is inclusive: 5 bytes pass a cap of 5. The buffer starts at 6, so the read that finds
  // the end needs no growth.
  const FileRead whole = readWholeFile(dir / "file", 5);
  EXPECT_EQ(whole.error, 0);
  EXPECT_EQ(whole.bytes, "12345");
  EXPECT_EQ(readWholeFile(dir / "link", 5).bytes, "12345");
  struct Case {
    const char* name;
    std::size_t cap;
    int error;
  };
  // With a cap of 4 the file is refused on its fstat size, before any read. The missing, dangling
  // and "file/x" rows fail in the open itself, the folder and the FIFO only at the type check.
  for (const Case& c : {Case{"file", 4, EFBIG}, Case{"missing", 9, ENOENT},
                        Case{"dangling", 9, ENOENT}, Case{"", 9, EISDIR}, Case{"fifo", 9, EINVAL},
                        Case{"file/x", 9, ENOTDIR}}) {
    const FileRead read = readWholeFile(dir / c.name, c.cap);
    EXPECT_EQ(read.error, c.error) << c.name;
    EXPECT_TRUE(read.bytes.empty()) << c.name;
  }
}

TEST(ReadWholeFile, FromADescriptorReadsOnFromItsOffset) {
  TestDir dir;
  ASSERT_TRUE(writeFile(dir / "file", "headbody"));
  const UniqueFd fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
  // The cap is held against the file's full size, so it must be 8 although only the 4 bytes after
  // the offset are returned.
  EXPECT_EQ(readWholeFile(fd.get(), 8).bytes, "body");
  EXPECT_EQ(readWholeFile(-1, 8).error, EBADF);
}

// ---- Folders -----------------------------------------------------------------

TEST(CreateFolders, ExactModeIgnoresTheUmaskLessUmaskHonoursIt) {
  TestDir dir;
  const mode_t old = ::umask(077);
  EXPECT_TRUE(createFolders(dir / "exact/a/b", 0755, FolderMode::Exact).ok());
  // The doubled slash must not count as a folder of its own, nor the trailing one as a missing
  // last part. Under the mask 077, 0755 becomes 0700.
  EXPECT_TRUE(createFolders(dir / "masked//a/", 0755, FolderMode::LessUmask).ok());
  ::umask(old);
  for (const char* name : {"exact", "exact/a", "exact/a/b"})
    EXPECT_EQ(modeOf(dir / name) & 07777, 0755u) << name;
  for (const char* name : {"masked", "masked/a"})
    EXPECT_EQ(modeOf(dir / name) & 07777, 0700u) << name;
  // A folder that is there keeps its mode.
  EXPECT_TRUE(createFolders(dir / "exact/a", 0700, FolderMode::Exact).ok());
  // The first stat finds the folder and answers at once, so the 0700 asked for is never applied.
  EXPECT_EQ(modeOf(dir / "exact/a") & 07777, 0755u);
}

TEST(CreateFolders, AnswersWhatStandsInTheWay) {
  TestDir dir;
  ASSERT_TRUE(writeFile(dir / "file", "keep"));
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("folder", (dir / "linkToFolder").c_str()), 0);
  struct Case {
    const char* name;
    int error;
  };
  // For "dangling", stat says ENOENT but mkdir says EEXIST; the closing stat finds no folder, and
  // its ENOENT is turned into ENOTDIR. A link to a folder passes because stat follows it.
  for (const Case& c : {Case{"file", ENOTDIR}, Case{"file/new", ENOTDIR}, Case{"dangling", ENOTDIR},
                        Case{"dangling/new", ENOENT}, Case{"linkToFolder/new", 0}}) {
    EXPECT_EQ(createFolders(dir / c.name, 0700, FolderMode::Exact).error, c.error) << c.name;
  }
  EXPECT_EQ(createFolders("", 0700, FolderMode::Exact).error, EINVAL);
  EXPECT_EQ(fileContent(dir / "file"), "keep");
  EXPECT_TRUE(S_ISLNK(modeOf(dir / "dangling")));
}

// ---- Moves -------------------------------------------------------------------

TEST(MoveNoReplace, NeverReplacesWithEitherFallback) {
  TestDir dir;
  ASSERT_TRUE(writeFile(dir / "from", "moved"));
  ASSERT_TRUE(writeFile(dir / "taken", "keep"));
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  for (NoReplaceFallback fallback : {NoReplaceFallback::None, NoReplaceFallback::HardLink}) {
    // EEXIST is the answer itself, not a sign of a missing feature, so it never leads to the
    // fallback. The source must survive each refusal, as both rounds and the final move use it.
    EXPECT_EQ(moveNoReplace(dir / "from", dir / "taken", fallback).error, EEXIST);
    EXPECT_EQ(moveNoReplace(dir / "from", dir / "dangling", fallback).error, EEXIST);
    EXPECT_EQ(moveNoReplace(dir / "missing", dir / "new", fallback).error, ENOENT);
  }
  EXPECT_EQ(fileContent(dir / "taken"), "keep");
  EXPECT_TRUE(S_ISLNK(modeOf(dir / "dangling")));
  EXPECT_TRUE(moveNoReplace(dir / "from", dir / "new", NoReplaceFallback::HardLink).ok());
  EXPECT_EQ(fileContent(dir / "new"), "moved");
  // "from" is gone from the list, so the move left no second name behind, whether by rename or by
  // link and unlink.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dangling", "new", "taken"}));
}

TEST(MoveNoReplace, BetweenOpenFolders) {
  TestDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "b").c_str(), 0700), 0);
  ASSERT_TRUE(writeFile(dir / "a/item", "moved"));
  ASSERT_TRUE(writeFile(dir / "b/taken", "keep"));
  const UniqueFd a(::open((dir / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd b(::open((dir / "b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(a && b);
  // Both names are relative, each resolved against its own folder's descriptor and not the working
  // folder.
  EXPECT_EQ(moveNoReplaceAt(a.get(), "item", b.get(), "taken").error, EEXIST);
  EXPECT_TRUE(moveNoReplaceAt(a.get(), "item", b.get(), "new").ok());
  EXPECT_EQ(fileContent(dir / "b/new"), "moved");
  EXPECT_EQ(fileContent(dir / "b/taken"), "keep");
  EXPECT_TRUE(entries(dir / "a").empty());
}

// ---- Modes through a descriptor -----------------------------------------------

// The change reaches the object the descriptor was opened on, also an
// O_PATH one of a folder closed to everyone, and never what stands at its
// path by the time of the change.
TEST(ChangeModeOf, ReachesTheOpenObjectNotItsPath) {
  TestDir dir;
  ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0000), 0);
  ASSERT_TRUE(writeFile(dir / "file", "x"));
  // O_PATH needs no permission on the folder itself, so the open works at mode 0000 even for an
  // ordinary user.
  const UniqueFd closed(::open((dir / "closed").c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(closed && file);
  ASSERT_EQ(::rename((dir / "closed").c_str(), (dir / "moved").c_str()), 0);
  // A decoy at the old path: a change made by path would land here instead of on the moved folder.
  ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0700), 0);

  // fchmod refuses this descriptor with EBADF, so the change goes through its /proc/self/fd entry.
  // The regular descriptor below takes the direct way.
  EXPECT_TRUE(changeModeOf(closed.get(), 0200).ok());
  EXPECT_TRUE(changeModeOf(file.get(), 0400).ok());
  EXPECT_EQ(modeOf(dir / "moved") & 07777, 0200u);
  EXPECT_EQ(modeOf(dir / "closed") & 07777, 0700u);
  EXPECT_EQ(modeOf(dir / "file") & 07777, 0400u);
  // Refused before fchmod, whose EBADF would otherwise be taken for an O_PATH descriptor and lead
  // to a /proc path for -1.
  EXPECT_EQ(changeModeOf(-1, 0700).error, EBADF);
}

}  // namespace
}  // namespace vfhost
