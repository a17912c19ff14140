// SPDX-License-Identifier: MIT
#include "plugin/deferred_removal.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>

#include <chrono>
#include <thread>

#include "host/files/fs.h"
#include "host/system/places.h"
#include "plugin/cache_walk.h"
#include "plugin/qazu.h"
#include "plugin/qazu_test_support.h"

namespace qazu {
namespace {

using testing::TempHomeTest;

// --- tarpit ---

std::vector<std::pair<std::int32_t, unsigned>> pauses;
// tarpit raises the counter before it calls the sleeper, so the count read here is that of the
// item which caused the pause, e.g. 100 and not 99. The list has no lock: only a test that calls
// tarpit on its own thread may use this sleeper.
void recordPause(unsigned microseconds) { pauses.emplace_back(tarpitCount(), microseconds); }
// Lets a removal pass the hundredth item without losing 200 ms; the counter still moves, so the
// tests can count items by it.
void noPause(unsigned) {}

TEST(Tarpit, PausesAfterEveryHundredthItemAndAlwaysGoesOn) {
  pauses.clear();
  setTarpitSleeperForTesting(&recordPause);
  // The counter is process-wide and never reset: count from where it stands
  // (0 when this test runs alone, as ctest runs it).
  const std::int32_t base = tarpitCount();
  // The next multiple of 100 strictly above base: 0 gives 100, 250 gives 300, and 300 gives 400,
  // because the pause at 300 already belongs to the call that reached it.
  const std::int32_t firstPause = (base / 100 + 1) * 100;
  std::vector<std::pair<std::int32_t, unsigned>> expected;
  // The 301 calls below end at base + 301, so the bound is inclusive. From 0 the pauses fall at
  // 100, 200 and 300; from 99 there are four, the last at exactly 400.
  for (std::int32_t at = firstPause; at <= base + 301; at += 100) expected.emplace_back(at, 200'000u);
  for (int i = 0; i < 301; ++i) {
    // tarpit uses none of its arguments, so nulls will do. Zero is the answer that lets a removal
    // go on, and it must come from the pausing calls too.
    ASSERT_EQ(tarpit(nullptr, nullptr, nullptr), 0);
    int count = tarpitCount();
    // Comparing the last recorded count with the current one catches both errors: a hundredth item
    // without a pause, and a pause at some other item.
    bool paused = !pauses.empty() && pauses.back().first == count;
    EXPECT_EQ(paused, count % 100 == 0) << "call " << count;
  }
  EXPECT_EQ(pauses, expected);
  // Absolute numbers hold only when nothing was counted in this process before; otherwise the
  // comparison with expected has to be enough.
  if (base == 0) {
    EXPECT_EQ(pauses.size(), 3u);
    EXPECT_EQ(pauses.front().first, 100);
  }
  // Null puts the default sleeper back. The pointer is process-wide, so recordPause would
  // otherwise stay in force for later tests.
  setTarpitSleeperForTesting(nullptr);
}

// --- where the holding folder lies ---

class StartupPathTest : public TempHomeTest {
 protected:
  // The base goes first because root_ is needed here. The per-user folder is only named, not made:
  // several tests create it themselves with a chosen mode, and their mkdir would fail if it were
  // there already.
  void SetUp() override {
    TempHomeTest::SetUp();
    varTmp_ = root_ + "/var/tmp";
    testing::fs::create_directories(varTmp_);
    userFolder_ = varTmp_ + "/ambrel-" + std::to_string(geteuid());
  }
  // The exported function hands over a malloc'd copy that the caller must free. A null answer is
  // reported but still turned into an empty string, and free accepts the null.
  std::string takeExported() {
    char* text = _cleanupAtStartupPath();
    EXPECT_NE(text, nullptr);
    std::string path = text ? text : "";
    std::free(text);
    return path;
  }
  std::string varTmp_, userFolder_;
};

// The answer's last component is "0", so dropping it leaves the per-user folder: for user 501,
// ".../ambrel-501/0/" leads to ".../ambrel-501/Cleanup At Startup". The C export has to agree with
// the C++ function.
TEST_F(StartupPathTest, SiblingOfThePerUserFolder) {
  char answer[1024];
  ASSERT_GT(vfhost::userConfstr(vfhost::kConfstrPerUserFolder, answer, sizeof answer), 0u);
  ASSERT_EQ(std::string(answer), userFolder_ + "/0/");  // ends in "/"
  EXPECT_EQ(cleanupAtStartupPath(), userFolder_ + "/Cleanup At Startup");
  EXPECT_EQ(takeExported(), userFolder_ + "/Cleanup At Startup");
  EXPECT_EQ(holdingFolderPath(), userFolder_ + "/Cleanup At Startup/Caches");
}

TEST_F(StartupPathTest, WithoutAnAnswerTheTemporaryFolderUnchanged) {
  // The folder has to go first, as a file cannot be opened for writing at the path of a folder.
  testing::fs::remove(varTmp_);
  std::ofstream(varTmp_) << "not a folder";  // the per-user folder cannot be made
  char answer[1024];
  // Size 0 is what sends cleanupAtStartupPath to its first fallback, before the buffer is looked
  // at.
  ASSERT_EQ(vfhost::userConfstr(vfhost::kConfstrPerUserFolder, answer, sizeof answer), 0u);
  EXPECT_EQ(cleanupAtStartupPath(), tmp_);
  EXPECT_EQ(takeExported(), tmp_);
  // In the fallback the temporary folder itself takes the startup folder's place, so "Caches" lies
  // directly in it, with no "Cleanup At Startup" between.
  EXPECT_EQ(holdingFolderPath(), tmp_ + "/Caches");
}

TEST_F(StartupPathTest, UntrustedPerUserFolderFallsBackToAPrivateTemporaryFolder) {
  // $TMPDIR is open to all, so the fallback has to be a private one of ours.
  ASSERT_EQ(chmod(tmp_.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(userFolder_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((userFolder_ + "/0").c_str(), 0777), 0);
  // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), which would leave the folder
  // closed to others; chmod sets the bits exactly.
  ASSERT_EQ(chmod((userFolder_ + "/0").c_str(), 0777), 0);
  std::string path = cleanupAtStartupPath();
  // The temporary folder comes out as "T" beside "0": the open $TMPDIR is passed over, and the
  // shared parent, at 0700, is still private.
  EXPECT_EQ(path, userFolder_ + "/T");
  EXPECT_TRUE(vfhost::isTrustedPrivateFolder(path)) << path;
  EXPECT_EQ(holdingFolderPath(), userFolder_ + "/T/Caches");
}

TEST_F(StartupPathTest, NoPrivateFolderAtAllGivesNoHoldingFolder) {
  ASSERT_EQ(chmod(tmp_.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(userFolder_.c_str(), 0755), 0);
  // Set again because a umask such as 077 would have made the folder 0700, hence private, and the
  // case under test would not arise.
  ASSERT_EQ(chmod(userFolder_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((userFolder_ + "/0").c_str(), 0700), 0);
  EXPECT_EQ(cleanupAtStartupPath(), "");
  // An empty path is still exported as an allocated one-byte string, never as null while memory
  // lasts; takeExported checks for that.
  EXPECT_EQ(takeExported(), "");
  // With an empty path openHoldingFolder returns before it opens or makes anything, although
  // create is set; the tree check below confirms it.
  HoldingFolder none = prepareHoldingFolder();
  EXPECT_EQ(none.path, "");
  EXPECT_FALSE(none.usable());
  EXPECT_EQ(tree(userFolder_), std::set<std::string>{"0"});
}

TEST_F(StartupPathTest, AnswerLongerThanTheBufferIsNoAnswer) {
  // A system root so deep that the per-user folder's path passes 1024 bytes.
  std::string deep = root_;
  while (deep.size() < 1100) deep += "/" + std::string(200, 'r');
  // Each round added 201 bytes until the path reached at least 1100, in several components because
  // a single name is limited to 255 bytes on common Linux file systems.
  testing::fs::create_directories(deep + "/var/tmp");
  vfhost::setSystemRoot(deep);
  char answer[1024];
  // As with confstr, the size returned is that of the whole answer, not of the part that fitted. A
  // result above 1024 is therefore the only sign that the text was cut.
  ASSERT_GT(vfhost::userConfstr(vfhost::kConfstrPerUserFolder, answer, sizeof answer), 1024u);
  EXPECT_EQ(cleanupAtStartupPath(), tmp_);
}

// Every folder from the root down to the holding folder must be one that
// only root or the user can change: else the fallback, and nothing is made
// inside the folder that failed.
struct VarTmpCase {
  // Also the suffix of the test's name, where googletest accepts only letters, digits and
  // underscores.
  const char* name;
  // The whole mode given to var/tmp, sticky bit included.
  mode_t mode;
  // True when var/tmp at this mode still counts as trusted; false when the temporary folder is
  // expected instead.
  bool perUserFolderUsed;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failures,
// instead of the raw bytes of the struct.
void PrintTo(const VarTmpCase& c, std::ostream* os) { *os << c.name; }

// StartupPathTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class VarTmpTest : public StartupPathTest, public ::testing::WithParamInterface<VarTmpCase> {};

TEST_P(VarTmpTest, UntrustedVarTmpIsNotUsed) {
  const VarTmpCase& c = GetParam();
  ASSERT_EQ(chmod(varTmp_.c_str(), c.mode), 0);
  std::string expected = c.perUserFolderUsed ? userFolder_ + "/Cleanup At Startup" : tmp_;
  EXPECT_EQ(cleanupAtStartupPath(), expected);
  // The path function and the opening each check trust, so both are run: the fallback has to be
  // usable as well, not merely named.
  HoldingFolder holding = prepareHoldingFolder();
  EXPECT_TRUE(holding.usable()) << holding.why;
  EXPECT_EQ(holding.path, expected + "/Caches");
  // Besides the holding folder, not even the per-user folder may have been made inside the refused
  // var/tmp.
  if (!c.perUserFolderUsed) EXPECT_EQ(tree(varTmp_), std::set<std::string>{});
}

// The sticky bit decides the first case: in a folder open to all, it keeps users from renaming or
// removing what others own. Without it, write access for the group alone (0775) is enough to
// refuse the folder.
const VarTmpCase kVarTmpCases[] = {
    {"sticky_open_to_all", 01777, true},
    {"closed_to_others", 0755, true},
    {"open_to_all_not_sticky", 0777, false},
    {"open_to_the_group_not_sticky", 0775, false},
};

INSTANTIATE_TEST_SUITE_P(Modes, VarTmpTest, ::testing::ValuesIn(kVarTmpCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(StartupPathTest, HoldingFolderUnderAForeignFolderIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(chown(varTmp_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_EQ(cleanupAtStartupPath(), tmp_);
  // A holding folder named by path is checked all the same.
  HoldingFolder given = openHoldingFolder(varTmp_ + "/Caches", true);
  EXPECT_FALSE(given.usable());
  // The reason is the parent's: var/tmp is the parent of the path given, its check fails, and the
  // step that would make "Caches" is never reached.
  EXPECT_EQ(given.why, varTmp_ + " belongs to another user");
  EXPECT_FALSE(testing::fs::exists(varTmp_ + "/Caches"));
}

// --- the background removal ---

class DeferredRemovalTest : public StartupPathTest {
 protected:
  // The sleeper is replaced only after the base is set up, and TearDown puts it back first, in
  // reverse order. googletest runs TearDown after a failed ASSERT too, so noPause does not outlive
  // the test.
  void SetUp() override {
    StartupPathTest::SetUp();
    setTarpitSleeperForTesting(&noPause);
  }
  void TearDown() override {
    setTarpitSleeperForTesting(nullptr);
    StartupPathTest::TearDown();
  }
  // Waits for the background line that follows the signal.
  static bool eventually(testing::LogCapture& log, const std::string& line) {
    // At most 500 waits of 10 ms, about 5 seconds. The signal comes before the log line, so
    // waiting for the signal alone would not guarantee that the line is there.
    for (int i = 0; i < 500 && !log.contains(line); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log.contains(line);
  }
};

TEST_F(DeferredRemovalTest, AllItemsAbsentStillMakesAndRemovesTheHoldingFolder) {
  testing::LogCapture log;
  HoldingFolder prepared = prepareHoldingFolder();
  std::string holding = prepared.path;
  ASSERT_EQ(holding, userFolder_ + "/Cleanup At Startup/Caches");
  ASSERT_TRUE(testing::fs::is_directory(holding));
  // Three kinds of nothing: an absent item, an absent folder and an empty line. Only the first
  // leaves a line in the log, as the exact list below shows.
  WalkResult result = walkCacheLocations({"~/none", "~/nothing/*", ""}, true, prepared);

  auto done = std::make_shared<vfhost::dispatch::Signal>();
  // The holding folder is passed by value, but its copies share the open descriptors, so they stay
  // valid until the last copy is gone.
  startDeferredRemoval(prepared, result.held, result.inPlace, done);
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(30)));
  // symlink_status does not follow links, so a dangling link left at the path would count as
  // something left over.
  EXPECT_FALSE(testing::fs::exists(testing::fs::symlink_status(holding)));
  EXPECT_TRUE(testing::fs::is_directory(userFolder_ + "/Cleanup At Startup"));
  ASSERT_TRUE(eventually(log, "Deferred cache cleanup complete: " + holding));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Deferred item: " + home_ + "/none",
                                                   "Deferred cache cleanup complete: " + holding}));
  // 118 is facility 14 times 8 plus level 6, the value of kCleanupLogPriority, written out here so
  // that a change of the constant shows.
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, 118);
}

TEST_F(DeferredRemovalTest, MovedItemsAreRemovedThroughTarpit) {
  make(home_, "f:.cache/a/x");
  make(home_, "f:.cache/a/y/z");
  // The link leads to keep in the home folder. The removal has to take the link and not its
  // target, which is why keep/k is expected to survive.
  make(home_, "l:.cache/a/link>../../keep");
  make(home_, "f:keep/k");
  HoldingFolder prepared = prepareHoldingFolder();
  std::string holding = prepared.path;
  WalkResult result = walkCacheLocations({"~/.cache/a/*"}, true, prepared);
  // Entries keep their own names in the holding folder, and y arrives whole with what it contains.
  EXPECT_EQ(tree(holding), (std::set<std::string>{"x", "y", "y/z", "link"}));

  const std::int32_t before = tarpitCount();
  auto done = std::make_shared<vfhost::dispatch::Signal>();
  startDeferredRemoval(prepared, result.held, result.inPlace, done);
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(testing::fs::exists(testing::fs::symlink_status(holding)));
  // The count can be read here without a race over the removals, because the signal is raised only
  // after all of them.
  EXPECT_EQ(tarpitCount() - before, 5);  // x, z, y, link and the holding folder
  EXPECT_EQ(tree(home_), (std::set<std::string>{".cache", ".cache/a", "keep", "keep/k"}));
}

// A home folder on another file system than the holding folder: every move
// fails with EXDEV and the background removal removes the items in place.
TEST_F(DeferredRemovalTest, ItemsOnAnotherFileSystemAreRemovedInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs home needs root";
  // Made before the tmpfs covers the home, so that the holding folder and the items end up on
  // different file systems.
  HoldingFolder prepared = prepareHoldingFolder();
  std::string holding = prepared.path;
  ASSERT_TRUE(prepared.usable());
  using vfhost::testing::runInPrivateMountNamespace;
  vfhost::testing::ChildOutcome out = runInPrivateMountNamespace([&](std::string& message) {
    // The body reports by code and message, which the test checks once the child has ended; 0
    // means success.
    auto fail = [&](int code, const char* what) {
      message = what;
      return code;
    };
    if (mount("tmpfs", home_.c_str(), "tmpfs", 0, "mode=0700") != 0) {
      return fail(vfhost::testing::kChildSkip, "no private tmpfs");
    }
    make(home_, "f:.cache/a/x");
    make(home_, "f:.cache/a/y/z");
    make(home_, "d:.cache/a/Nimbrel");
    make(home_, "f:item");
    make(home_, "f:keep");
    WalkResult result = walkCacheLocations({"~/.cache/a/*", "~/item"}, true, prepared);
    std::set<std::string> left;
    for (const InPlaceItem& item : result.inPlace) left.insert(item.displayPath);
    // Nimbrel is missing from this set because the walk passes it over; the tree check after the
    // removal expects it to be still there.
    if (left != std::set<std::string>{home_ + "/.cache/a/x", home_ + "/.cache/a/y", home_ + "/item"}) {
      return fail(1, "the failed moves were not all recorded");
    }
    const std::int32_t before = tarpitCount();
    (void)removeHeldItems(prepared, result.held, result.inPlace);
    if (tree(home_) != std::set<std::string>{".cache", ".cache/a", ".cache/a/Nimbrel", "keep"}) {
      return fail(2, "items left in place");
    }
    // Five items: x, z, y and item in place, plus the holding folder, which is removed even though
    // nothing was moved into it.
    if (tarpitCount() - before != 5) return fail(3, "not every removal went through tarpit");
    if (testing::fs::exists(holding)) return fail(4, "holding folder left");
    return 0;
  });
  if (out.code == vfhost::testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// No trusted folder outside the home at all: nothing is moved, every item is
// removed where it lies by the background pass at its pace, and one line says
// why instead of a "complete" line with an empty path.
TEST_F(DeferredRemovalTest, NoTrustedHoldingFolderRemovesInPlace) {
  // Both candidates have to be spoiled: with var/tmp alone open to all, the temporary folder would
  // take its place.
  ASSERT_EQ(chmod(varTmp_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(tmp_.c_str(), 0777), 0);
  make(home_, "f:.cache/a/x");
  make(home_, "f:.cache/a/y/z");
  make(home_, "d:.cache/a/Carten");
  make(home_, "f:item");
  make(home_, "f:keep");
  testing::LogCapture log;
  HoldingFolder holding = prepareHoldingFolder();
  ASSERT_FALSE(holding.usable());
  WalkResult result = walkCacheLocations({"~/.cache/a/*", "~/item", "~/none"}, true, holding);
  // x, y and item: Carten is skipped by the walk and none does not exist.
  EXPECT_EQ(result.inPlace.size(), 3u);
  ASSERT_EQ(result.locations.size(), 3u);
  // Entries left to go in place count as moved aside too. Only direct entries count, so y is one
  // and y/z adds nothing.
  EXPECT_EQ(result.locations[0].movedAside, 2u);
  EXPECT_EQ(result.locations[1].movedAside, 1u);
  EXPECT_EQ(result.locations[2].movedAside, 0u);

  std::vector<std::int32_t> before{tarpitCount()};
  auto done = std::make_shared<vfhost::dispatch::Signal>();
  startDeferredRemoval(holding, std::move(result.held), std::move(result.inPlace), done);
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(30)));
  // No fifth call here: removeHoldingFolder returns at once for an unusable holding folder.
  EXPECT_EQ(tarpitCount() - before[0], 4);  // x, z, y and item, through tarpit
  EXPECT_EQ(tree(home_), (std::set<std::string>{".cache", ".cache/a", ".cache/a/Carten", "keep"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a late line would show
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "Deferred cache cleanup: no trusted holding folder (no private folder outside the "
                "home folder could be had: " + varTmp_ + " is writable by others and not sticky); "
                "the items are removed in place",
                "Cache cleanup: skipping " + home_ + "/.cache/a/Carten",
                "Deferred item: " + home_ + "/item", "Deferred item: " + home_ + "/none"}));
}

// A holding folder that is refused (here a link) but has a path: the
// items go in place, and the end of the pass still names that path.
TEST_F(DeferredRemovalTest, ARefusedHoldingFolderWithAPathIsNamedAtTheEnd) {
  make(home_, "f:item");
  make(tmp_, "d:elsewhere");
  // The last component is the link. mkdirat answers EEXIST for it, which openHoldingFolder lets
  // pass, so it is the trusted open that has to refuse it.
  make(tmp_, "l:startup/Caches>../elsewhere");
  const std::string path = tmp_ + "/startup/Caches";
  // The path is stored before any check, so it survives the refusal and can be named in the
  // closing line.
  HoldingFolder holding = openHoldingFolder(path, true);
  ASSERT_FALSE(holding.usable());
  ASSERT_FALSE(holding.why.empty());
  testing::LogCapture log;
  WalkResult result = walkCacheLocations({"~/item"}, true, holding);
  auto done = std::make_shared<vfhost::dispatch::Signal>();
  startDeferredRemoval(holding, std::move(result.held), std::move(result.inPlace), done);
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(testing::fs::exists(home_ + "/item"));
  EXPECT_TRUE(eventually(log, "Deferred cache cleanup complete: " + path)) << ::testing::PrintToString(log.texts());
  // Neither the link nor the folder it leads to is touched: the pass leaves a refused holding
  // folder alone.
  EXPECT_TRUE(testing::fs::is_symlink(path));
}

// An entry that is a mount point, or holds one however deep, never enters
// the holding folder: it is removed in place around the mount, whose files
// stay; everything else goes, and the holding folder is emptied.
TEST_F(DeferredRemovalTest, MountsInsideEntriesStayOutOfTheHoldingFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  using vfhost::testing::runInPrivateMountNamespace;
  vfhost::testing::ChildOutcome out = runInPrivateMountNamespace([&](std::string& message) {
    auto fail = [&](int code, std::string what) {
      message = std::move(what);
      return code;
    };
    // Opened in this namespace: a descriptor from the parent's would lie on
    // another mount, and every move would cross it.
    HoldingFolder holding = prepareHoldingFolder();
    if (!holding.usable()) return fail(5, holding.why);
    make(home_, "f:.cache/c/plain/x");
    make(home_, "f:.cache/c/deep/file");
    make(home_, "f:.cache/c/deep/a/other");
    make(home_, "d:.cache/c/deep/a/b/mnt");
    make(home_, "d:.cache/c/point");
    make(home_, "d:item/sub/mnt");
    make(home_, "f:item/sub/other");
    // One mount deep inside an entry, one that is an entry itself, and one inside an item named by
    // its own line.
    for (const char* at : {".cache/c/deep/a/b/mnt", ".cache/c/point", "item/sub/mnt"}) {
      std::string point = home_ + "/" + at;
      if (mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=0700") != 0) {
        return fail(vfhost::testing::kChildSkip, "no private tmpfs");
      }
      // Made after the mount, so the file lies on the tmpfs; if it disappears, the removal entered
      // the mount.
      make(point, "f:keep");
    }
    WalkResult result = walkCacheLocations({"~/.cache/c/*", "~/item"}, true, holding);
    std::set<std::string> inPlace;
    for (const InPlaceItem& item : result.inPlace) inPlace.insert(item.displayPath);
    if (inPlace != std::set<std::string>{home_ + "/.cache/c/deep", home_ + "/.cache/c/point", home_ + "/item"}) {
      std::string text = "left in place:";
      for (const std::string& path : inPlace) text += " " + path;
      return fail(1, text);
    }
    // Only plain holds no mount, so it alone may be moved.
    if (tree(holding.path) != std::set<std::string>{"plain", "plain/x"}) {
      return fail(2, "a mount entered the holding folder");
    }
    (void)removeHeldItems(holding, result.held, result.inPlace);
    std::set<std::string> left = tree(home_);
    // Folders on the way to a mount stay because they cannot be emptied; deep/file, deep/a/other
    // and item/sub/other beside them are gone.
    std::set<std::string> expected = {".cache", ".cache/c", ".cache/c/deep", ".cache/c/deep/a",
                                      ".cache/c/deep/a/b", ".cache/c/deep/a/b/mnt", ".cache/c/deep/a/b/mnt/keep",
                                      ".cache/c/point", ".cache/c/point/keep", "item", "item/sub",
                                      "item/sub/mnt", "item/sub/mnt/keep"};
    if (left != expected) {
      std::string text = "left in the home:";
      for (const std::string& path : left) text += " " + path;
      return fail(3, text);
    }
    if (testing::fs::exists(holding.path)) return fail(4, "holding folder left");
    return 0;
  });
  if (out.code == vfhost::testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// A folder moves into the holding folder only with its own write bit (its
// ".." changes): closed folders of the user's own are given u+w for the
// move, the folders inside them keep their modes, and nothing is left in
// place. As root, the child drops to nobody: root moves anything and would
// prove nothing.
using DeferredClosedFolders = TempHomeTest;

TEST_F(DeferredClosedFolders, AreOpenedUpForTheMoveOnly) {
  const std::string base = top_ + "/work";
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() == 0) {
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    // Search permission for others lets nobody pass through top_ to the work folder, without being
    // able to list it.
    ASSERT_EQ(chmod(top_.c_str(), 0711), 0);
    ASSERT_EQ(chown(base.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  // Dropping to nobody cannot be undone, so it happens in a child and the test process stays root.
  vfhost::testing::ChildOutcome out = vfhost::testing::runInChild([&](std::string& message) {
    auto fail = [&](std::string what) {
      message = std::move(what);
      return 1;
    };
    // The order matters: setuid comes last, because once root is given up the groups can no longer
    // be changed.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) {
      message = "cannot drop to nobody";
      return vfhost::testing::kChildSkip;
    }
    const std::string home = base + "/home";
    for (const char* what : {"f:.cache/c/ro/sub/f", "f:.cache/c/closed/f", "f:.cache/c/mod/pkg/a.go"})
      make(home, what);
    // Closed only after the files were made; nobody could not create anything in these folders
    // afterwards.
    for (const char* at : {"ro/sub", "ro"}) chmod((home + "/.cache/c/" + at).c_str(), 0500);
    chmod((home + "/.cache/c/closed").c_str(), 0000);
    chmod((home + "/.cache/c/mod/pkg/a.go").c_str(), 0444);
    for (const char* at : {"mod/pkg", "mod"}) chmod((home + "/.cache/c/" + at).c_str(), 0555);
    // Placed under base, which belongs to the user the child runs as, so the trust check can
    // accept it.
    HoldingFolder holding = openHoldingFolder(base + "/startup/Caches", true);
    if (!holding.usable()) return fail("no holding folder: " + holding.why);

    // The home is passed explicitly, since the items lie in the child's own home under base and
    // not in the fixture's.
    WalkSettings settings;
    settings.home = home;
    settings.deferred = true;
    settings.holding = holding;
    WalkResult result = walkCacheLocations({"~/.cache/c/*"}, settings);
    if (result.locations.size() != 1 || result.locations[0].movedAside != 3 || result.locations[0].failed != 0)
      return fail("moved " + std::to_string(result.locations[0].movedAside) + ", failed " +
                  std::to_string(result.locations[0].failed) + ": " +
                  std::strerror(result.locations[0].firstError));
    if (!result.inPlace.empty()) return fail("left in place instead of moved");
    // A failed lstat gives 01, which matches none of the expected modes, so a missing item is
    // reported as a wrong mode.
    auto modeOf = [&](const std::string& at) {
      struct stat st {};
      return lstat((holding.path + "/" + at).c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
    };
    // Only the three moved folders gain the owner's write bit: 0500 becomes 0700, 0000 becomes
    // 0200 and 0555 becomes 0755. What lies inside them keeps the mode set above.
    const std::pair<const char*, mode_t> modes[] = {
        {"ro", 0700}, {"ro/sub", 0500}, {"closed", 0200}, {"mod", 0755}, {"mod/pkg", 0555}, {"mod/pkg/a.go", 0444}};
    for (const auto& [at, mode] : modes) {
      // The mode is printed in decimal: 0500 appears as 320.
      if (modeOf(at) != mode) return fail(std::string(at) + " has mode " + std::to_string(modeOf(at)));
    }
    (void)removeHeldItems(holding, result.held, result.inPlace);
    if (tree(home) != std::set<std::string>{".cache", ".cache/c"}) return fail("left in the home");
    // The nested folders were still closed when the removal began, so an empty result shows that
    // it opened them up itself.
    if (testing::fs::exists(holding.path)) return fail("the holding folder was not emptied");
    return 0;
  });
  if (out.code == vfhost::testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

}  // namespace
}  // namespace qazu
