// SPDX-License-Identifier: MIT
#include "plugin/cache_walk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/files/file_system_test_support.h"
#include "host/files/fs.h"
#include "host/logging/syslog_line.h"
#include "host/base/test_dir.h"
#include "plugin/cache_preview.h"
#include "plugin/qazu_test_support.h"

namespace qazu {
namespace {

using testing::TempHomeTest;

// --- the walk ---

struct WalkCase {
  // It becomes the suffix of the generated test's name, and GoogleTest takes only letters, digits
  // and underscores there, each name once per suite.
  const char* name;
  bool deferred;
  // The prefix picks what is made: "f:" a file, "d:" a folder, "l:name>target" a link. Parents
  // come with it, so "f:a/b" also puts "a" into the tree that is compared later.
  std::vector<std::string> made;      // under the home folder (see make())
  // Handed to the walk as they stand, in this order; a line's place here, counted from 1, is the
  // number that a "passing over list line" message gives.
  std::vector<std::string> lines;
  // The whole tree, not a sample: each folder on the way is an item of its own, so a file left at
  // a/keep needs both "a" and "a/keep".
  std::set<std::string> leftInHome;   // afterwards
  // Compared in normal mode too, where the empty set shows that nothing was moved when it should
  // have been removed.
  std::set<std::string> held;         // in the holding folder afterwards
  // Order is not checked through this set; WalkOrderTest does that. Since it is a set, a row
  // cannot expect the same line twice.
  std::set<std::string> logged;       // "$" stands for the home folder
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the struct would be printed as raw bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkTest : public TempHomeTest, public ::testing::WithParamInterface<WalkCase> {
 protected:
  // The base's SetUp has to run first, because the holding folder's path is built from tmp_. The
  // holding folder must exist before a test body calls openHoldingFolder on it.
  void SetUp() override {
    TempHomeTest::SetUp();
    holding_ = tmp_ + "/Caches";
    ASSERT_TRUE(vfhost::createFolder(holding_));
    // Beside the home folder: what a line reaching outside would hit.
    make(top_, "f:outside/keep");
  }
  // Replaces each "$", so an expected line cannot hold a literal one: "Cache cleanup: $/a/b/x"
  // becomes the same text with the temporary home folder's path before "/a/b/x".
  std::string expand(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '$' ? home_ : std::string(1, c);
    return out;
  }
  std::string holding_;
};

// Runs one row of kWalkCases through a full walk, then compares everything the walk could have
// changed: the home, the holding folder, the folder beside the home and the log. An item that is
// neither left, held nor expected gone therefore shows up as a difference in one of the trees.
TEST_P(WalkTest, RemovesOrMovesWhatTheLinesName) {
  const WalkCase& c = GetParam();
  for (const std::string& what : c.made) make(home_, what);
  testing::LogCapture log;
  // The fields are set by position: home, deferred, holding, removalThreads. The holding folder is
  // opened for the normal rows as well, so that a move made by mistake would succeed and be seen.
  WalkSettings settings{home_, c.deferred, openHoldingFolder(holding_, false), 4};
  WalkResult result = walkCacheLocations(c.lines, settings);

  EXPECT_EQ(tree(home_), c.leftInHome);
  EXPECT_EQ(tree(holding_), c.held);
  EXPECT_EQ(tree(top_ + "/outside"), std::set<std::string>{"keep"});
  // Multisets, so that a line logged twice differs from one logged once, while the order stays out
  // of this comparison.
  std::multiset<std::string> logged, expected;
  for (const auto& line : log.lines()) {
    // Lines reach the log in two ways, through the walk's queue and by a direct write after a
    // flush. Both pass the same priority, so one level has to fit them all.
    EXPECT_EQ(line.level, 118) << line.text;
    logged.insert(line.text);
  }
  for (const std::string& line : c.logged) expected.insert(expand(line));
  EXPECT_EQ(logged, expected);
  // A deferred entry whose move failed with EXDEV, EBUSY, EEXIST or EINVAL would be queued here
  // and still lie in the home. Empty means that each move in these rows was a real rename; normal
  // mode does not add to this list.
  EXPECT_TRUE(result.inPlace.empty());
}

// Three rows worth tracing. "a/bc*" loses its last two characters and becomes the folder a/b, so
// a/b/x goes and a/bc/y stays. In the taken-name row, a/x moves as "x"; b/x meets EEXIST and takes
// "x.1"; c/x meets it too and takes "x.2", because the counter runs on for the whole walk and does
// not restart per line. The NUL rows give std::string an explicit length, since a plain literal
// would end at its first NUL and the test would then pass a different line.
const WalkCase kWalkCases[] = {
    {"normal_item_lines_with_and_without_tilde", false,
     {"f:a/b", "d:a/c/d", "f:a/keep"}, {"a/b", "~/a/c"},
     {"a", "a/keep"}, {}, {}},
    {"normal_double_tilde_names_tilde_item", false,
     {"f:~a", "f:a"}, {"~~a"}, {"a"}, {}, {}},
    {"normal_star_cuts_two_characters", false,
     {"f:a/b/x", "f:a/bc/y"}, {"a/bc*"},
     {"a", "a/b", "a/bc", "a/bc/y"}, {}, {"Cache cleanup: $/a/b/x"}},
    {"normal_control_characters_pass_the_line_over", false,
     {"f:a/b", "f:a/c\r", "f:a/d/e"}, {"~/a/b\r", "~/a/c\r", "~/a/d\x7f/*", "~/a/d\xc2\x85/*"},
     {"a", "a/b", "a/c\r", "a/d", "a/d/e"}, {},
     {"Cache cleanup: passing over list line 1: it holds a control character",
      "Cache cleanup: passing over list line 2: it holds a control character",
      "Cache cleanup: passing over list line 3: it holds a control character",
      "Cache cleanup: passing over list line 4: it holds a control character"}},
    {"normal_item_line_with_exempt_name_is_removed", false,
     {"d:a/Nimbrel/x"}, {"~/a/Nimbrel"}, {"a"}, {}, {}},
    {"normal_exempt_folders_stay_exempt_named_file_goes", false,
     {"d:c/Nimbrel/x", "f:c/Carten", "l:c/Ludora>../target", "d:target", "f:c/other/y", "d:c/nimbrel"},
     {"~/c/*"},
     {"c", "c/Nimbrel", "c/Nimbrel/x", "c/Ludora", "target"}, {},
     {"Cache cleanup: skipping $/c/Nimbrel", "Cache cleanup: skipping $/c/Ludora",
      "Cache cleanup: $/c/Carten", "Cache cleanup: $/c/other", "Cache cleanup: $/c/nimbrel"}},
    {"normal_link_entry_goes_target_stays", false,
     {"l:c/link>../target", "f:target/t", "l:c/dangling>nowhere"}, {"~/c/*"},
     {"c", "target", "target/t"}, {},
     {"Cache cleanup: $/c/link"}},
    {"normal_missing_folder_logs_nothing", false,
     {"f:keep"}, {"~/nope/*", "~/nope"}, {"keep"}, {}, {}},
    {"normal_passed_over_lines_touch_nothing", false,
     {"f:keep", "d:d/x"},
     {"", "~", "~/", "~//", "*", "~*", "~/*", "/*", "./", "~/./*", "..", "~/..", "~/../*",
      "~/d/../../outside/*", "~/d/..", "../outside"},
     {"keep", "d", "d/x"}, {}, {}},
    {"deferred_item_lines_logged_and_moved", true,
     {"f:a/b", "d:a/c/d"}, {"~/a/b", "~/a/c/", "~/a/none"},
     {"a"}, {"b", "c", "c/d"},
     {"Deferred item: $/a/b", "Deferred item: $/a/c/", "Deferred item: $/a/none"}},
    {"deferred_exempt_folder_stays_exempt_named_file_moves", true,
     {"d:c/Nimbrel/x", "f:c/Carten", "f:c/y", "l:c/link>../target", "d:target"}, {"~/c/*"},
     {"c", "c/Nimbrel", "c/Nimbrel/x", "target"}, {"Carten", "y", "link"},
     {"Cache cleanup: skipping $/c/Nimbrel"}},
    {"deferred_name_taken_gets_a_unique_name", true,
     {"f:a/x", "f:b/x", "f:c/x"}, {"~/a/*", "~/b/*", "~/c/x"},
     {"a", "b", "c"}, {"x", "x.1", "x.2"},
     {"Deferred item: $/c/x"}},
    {"nul_lines_touch_nothing", false,
     {"f:keep", "f:.cache/x", "f:.cache/y/z"},
     {std::string("~/\0/*", 5), std::string("~/..\0/*", 7), std::string("~/.cache\0\0\0\0", 12)},
     {"keep", ".cache", ".cache/x", ".cache/y", ".cache/y/z"}, {},
     {"Cache cleanup: passing over list line 1: it holds a control character",
      "Cache cleanup: passing over list line 2: it holds a control character",
      "Cache cleanup: passing over list line 3: it holds a control character"}},
    {"deferred_nul_lines_touch_nothing", true,
     {"f:keep", "f:.cache/x"},
     {std::string("~/\0/*", 5), std::string("~/..\0/*", 7), std::string("~/.cache\0\0\0\0", 12)},
     {"keep", ".cache", ".cache/x"}, {},
     {"Cache cleanup: passing over list line 1: it holds a control character",
      "Cache cleanup: passing over list line 2: it holds a control character",
      "Cache cleanup: passing over list line 3: it holds a control character"}},
    {"deferred_passed_over_lines_touch_nothing", true,
     {"f:keep"}, {"", "~", "~/", "~/*", "*", "~*", "~/..", "~/../*"},
     {"keep"}, {}, {}},
    // Named its folder: no "Deferred item" line, nothing moved.
    {"deferred_dot_at_the_end_is_passed_over", true,
     {"f:a/keep"}, {"~/a/.", "~/a/./"}, {"a", "a/keep"}, {}, {}},
};

// The lambda turns each row's name into the test's suffix, so a failing row can be run alone by a
// filter on that name instead of an index that shifts when rows are added.
INSTANTIATE_TEST_SUITE_P(Cases, WalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Takes over WalkTest's folders and helpers for tests without a table. These are TEST_F tests and
// have no parameter, so GetParam() must not be called in them.
class WalkOrderTest : public WalkTest {};

// The pool removes entries at the same time, yet the lines come in the
// walk's order: line by line, and entry by entry in the listing's order.
TEST_F(WalkOrderTest, LogLinesKeepTheWalkOrder) {
  // Each entry is a folder with a subfolder and a file, so a removal takes several steps and the
  // four threads have work that can overlap and finish out of order.
  for (int i = 0; i < 60; ++i) make(home_, "f:many/e" + std::to_string(i) + "/sub/file");
  make(home_, "d:many/Carten/keep");
  make(home_, "f:second/only");
  std::vector<std::string> expected;
  // Listed before the walk, as the names are gone afterwards. The expectation holds while the walk
  // lists a folder of this size in the same order as folderEntries; the ext4 test further down
  // covers the large folders that are sorted by inode.
  for (const std::string& name : vfhost::folderEntries(home_ + "/many")) {
    // Here Carten is a folder and so exempt, while in the table above it is a file and goes. Its
    // "skipping" line is posted to the same queue as the removal lines, which is what keeps it in
    // its place among them.
    expected.push_back(name == "Carten" ? "Cache cleanup: skipping " + home_ + "/many/Carten"
                                        : "Cache cleanup: " + home_ + "/many/" + name);
  }
  expected.push_back("Cache cleanup: " + home_ + "/second/only");

  testing::LogCapture log;
  // The empty holding folder does no harm in normal mode: the walk looks at it only when deferred
  // is set.
  walkCacheLocations({"~/many/*", "~/second/*"}, WalkSettings{home_, false, {}, 4});
  EXPECT_EQ(log.texts(), expected);
  EXPECT_EQ(tree(home_), (std::set<std::string>{"many", "many/Carten", "many/Carten/keep", "second"}));
}

// The entries' lines are written behind the walk; a line the walk writes
// itself must still come after every entry line before it, and all are there
// when the walk returns. The receiver is slow, as a busy system log is, so
// that a line that overtook the queue would show.
TEST_F(WalkOrderTest, EntryLinesStayAheadOfTheLinesAfterThem) {
  // With the receiver's pause of 200 microseconds, 200 lines taken one after another need at least
  // 40 ms, which gives the line written directly after them room to overtake if the walk did not
  // flush its queue first.
  for (int i = 0; i < 200; ++i) make(home_, "f:many/e" + std::to_string(i));
  make(home_, "f:second/only");
  std::vector<std::string> expected;
  for (const std::string& name : vfhost::folderEntries(home_ + "/many")) {
    expected.push_back("Cache cleanup: " + home_ + "/many/" + name);
  }
  expected.push_back("Cache cleanup: passing over list line 2: it holds a control character");
  expected.push_back("Cache cleanup: " + home_ + "/second/only");

  // Guards logged, because the observer may be called on another thread than the one that reads
  // the result below.
  std::mutex mutex;
  std::vector<std::string> logged;
  vfhost::setSyslogObserver([&](int, const std::string& line) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(mutex);
    logged.push_back(line);
  });
  // The second line is passed over by a direct syslog write, made after flushLog(). Drop that
  // flush and this message could appear among the entries of ~/many. The third line shows that
  // queued lines still follow in order after a direct one.
  walkCacheLocations({"~/many/*", "~/bad\x7f/*", "~/second/*"}, WalkSettings{home_, false, {}, 4});
  // Copied as soon as the walk returns, while the observer is still set: a line delivered later
  // would be missing from seen, so this also checks the final flush.
  std::vector<std::string> seen;
  {
    std::lock_guard lock(mutex);
    seen = logged;
  }
  // The observer holds references to mutex and logged, so it has to be taken away before they go
  // out of scope.
  vfhost::setSyslogObserver(nullptr);
  EXPECT_EQ(seen, expected);
}

// A large listed folder on ext4 is walked in inode order: each entry, its
// subfolders' contents included, goes and is logged once, the lines in that
// order and all of them ahead of the next line's.
TEST(WalkOnExt4, LargeListedFolderGoesAndIsLoggedOnceInInodeOrder) {
  // The body runs in a child and answers through its return value and the report text, which come
  // back as out.code and out.message: 0 for success, 1 for failure, kChildSkip when the check
  // would prove nothing here. EXPECT is left to the parent, where GoogleTest counts it.
  vfhost::testing::ChildOutcome out =
      vfhost::testing::onFileSystem(vfhost::testing::Fs::Ext4, [](const std::string& root, std::string& report) {
        vfhost::testing::BigFolder big;
        if (!vfhost::testing::makeBigFolder(root, 3000, 10, big) ||
            ::mkdir((root + "/second").c_str(), 0755) != 0 ||
            !vfhost::testing::writeFile(root + "/second/only", "x")) {
          report = "cannot make the folders";
          return 1;
        }
        // The order in which the file system itself gives the names, kept to be compared with the
        // inode order below.
        const std::vector<std::string> own = vfhost::folderEntries(big.path);
        std::vector<std::pair<ino_t, std::string>> entries;
        for (const std::string& name : own) {
          // lstat takes the inode of the entry itself, as a listing does, even if it were a link.
          struct stat st;
          if (::lstat((big.path + "/" + name).c_str(), &st) != 0) return 1;
          entries.emplace_back(st.st_ino, "Cache cleanup: " + big.path + "/" + name);
        }
        // Pairs compare by their first member, so this sorts by inode number; the text matters
        // only between equal numbers.
        std::sort(entries.begin(), entries.end());
        // If the names already came in inode order, a walk that did no sorting would pass as well.
        // Such a run is skipped rather than counted as a success.
        if (std::equal(own.begin(), own.end(), entries.begin(), [&](const std::string& name, const auto& entry) {
              return entry.second == "Cache cleanup: " + big.path + "/" + name;
            })) {
          report = "the file system's order is already inode order here";
          return vfhost::testing::kChildSkip;
        }
        std::vector<std::string> expected;
        // Moves the lines out of entries, which must not be read after this; the comparison with
        // own above is its last use.
        for (auto& [ino, line] : entries) expected.push_back(std::move(line));
        expected.push_back("Cache cleanup: " + root + "/second/only");

        std::mutex mutex;
        std::vector<std::string> logged;
        vfhost::setSyslogObserver([&](int, const std::string& line) {
          std::lock_guard lock(mutex);
          logged.push_back(line);
        });
        const WalkResult result = walkCacheLocations({"~/big/*", "~/second/*"}, WalkSettings{root, false, {}, 4});
        vfhost::setSyslogObserver(nullptr);
        // The rows count every removed item, contents of subfolders included, while the log has
        // one line per direct entry. That is why this number and expected.size() are checked
        // apart.
        const std::uint64_t items = big.items - 1 + 1;  // big itself stays; second/only
        std::uint64_t removed = 0;
        std::uint64_t failed = 0;
        for (const LocationOutcome& row : result.locations) {
          removed += row.removed;
          failed += row.failed;
        }
        if (removed != items || failed != 0) {
          report += "removed " + std::to_string(removed) + " of " + std::to_string(items) + ", failed " +
                    std::to_string(failed) + "; ";
        }
        if (!vfhost::folderEntries(big.path).empty()) report += "the listed folder is not empty; ";
        // Equal sizes with different content point to the order, or to a wrong name; unequal sizes
        // mean lost or repeated lines. The report tells the two apart without printing thousands
        // of paths.
        if (logged != expected) {
          report += "lines: " + std::to_string(logged.size()) + " for " + std::to_string(expected.size()) +
                    (logged.size() == expected.size() ? ", not in inode order" : "");
        }
        return report.empty() ? 0 : 1;
      });
  // The skip is raised here and not in the body above, since GTEST_SKIP ends the test function it
  // stands in.
  if (out.code == vfhost::testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// Neither ~/b nor ~/a exists. Their lines are logged all the same, because an item line is
// announced once its parent has been looked up and before the item itself is tried. The exempt
// folder's line between them goes through the queue, so the flush before the last line is what
// keeps the three in order.
TEST_F(WalkOrderTest, DeferredLinesKeepTheWalkOrder) {
  make(home_, "d:c/Ludora");
  testing::LogCapture log;
  walkCacheLocations({"~/b", "~/c/*", "~/a"},
                     WalkSettings{home_, true, openHoldingFolder(holding_, false), 4});
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Deferred item: " + home_ + "/b",
                                                   "Cache cleanup: skipping " + home_ + "/c/Ludora",
                                                   "Deferred item: " + home_ + "/a"}));
}

// Uses the overload that finds the home by itself, so it relies on the fixture having made home_
// the current user's home folder. Each listed folder and each item's parent stays: a/b and c/d go,
// a and c remain.
TEST_F(WalkOrderTest, CurrentUsersHomeFolderIsTheBase) {
  make(home_, "f:a/b");
  make(home_, "f:c/d");
  walkCacheLocations({"~/a/*"}, false, {});
  walkCacheLocations({"~/c/d"}, true, openHoldingFolder(holding_, false));
  EXPECT_EQ(tree(home_), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(tree(holding_), std::set<std::string>{"d"});
}

// A home that does not start with "/" ends the walk before a line is parsed. The working folder is
// changed so that "relative" would lead to real files if it were ever opened.
TEST_F(WalkOrderTest, NoUsableHomeTouchesNothing) {
  make(top_, "f:relative/a/b");
  // The working folder belongs to the whole process, so it is remembered and put back before the
  // check, or later tests would start from top_.
  auto cwd = testing::fs::current_path();
  testing::fs::current_path(top_);
  for (const std::string& home : {std::string(), std::string("relative")}) {
    walkCacheLocations({"~/a/*", "a/b"}, WalkSettings{home, false, {}, 4});
  }
  testing::fs::current_path(cwd);
  EXPECT_TRUE(testing::fs::exists(top_ + "/relative/a/b"));
}

// With "x" and "x.1" both taken, the tries run: "x" gives EEXIST, the counter goes to 1 and "x.1"
// gives EEXIST, the counter goes to 2 and "x.2" is free.
TEST_F(WalkOrderTest, TakenNameInTheHoldingFolderGetsAUniqueOne) {
  // Left by an interrupted pass: the new item must not stay in the home.
  make(holding_, "f:x");
  make(holding_, "f:x.1");
  make(home_, "f:x");
  // Gives the moved file a content of its own, so that the check below can tell that x.2 is the
  // new item and not just some file of that name.
  std::ofstream(home_ + "/x") << "new";
  WalkResult result =
      walkCacheLocations({"~/x"}, WalkSettings{home_, true, openHoldingFolder(holding_, false), 4});
  EXPECT_EQ(tree(home_), std::set<std::string>{});
  EXPECT_EQ(tree(holding_), (std::set<std::string>{"x", "x.1", "x.2"}));
  EXPECT_EQ(vfhost::testing::fileContent(holding_ + "/x.2"), "new");
  ASSERT_EQ(result.locations.size(), 1u);
  EXPECT_EQ(result.locations[0].movedAside, 1u);
  EXPECT_EQ(result.locations[0].removed, 0u);  // that is the background pass's to count
  // The background pass finds it by the name it got.
  ASSERT_EQ(result.held.size(), 1u);
  EXPECT_EQ(result.held[0].name, "x.2");
  // An index into result.locations, not a line number in the list.
  EXPECT_EQ(result.held[0].location, 0u);
}

// --- the outcome rows ---

TEST_F(WalkOrderTest, OneRowPerLineThatNamesSomething) {
  // Three files, one of them in a subfolder, make four items under ~/a, since the subfolder counts
  // as well. The file b is named by two lines below to see what the second one reports.
  make(home_, "f:a/f1");
  make(home_, "f:a/f2");
  make(home_, "f:a/d/f3");
  make(home_, "f:b");
  // Seven lines give four rows: the empty line, the one with a control character and "~/a/." are
  // passed over before a row is added. So "~/b", the fifth line, has row 2, and rows must not be
  // matched to lines by index; row.line is there for that.
  WalkResult result = walkCacheLocations({"", "~/a/*", "~/missing/*", "~/\x01", "~/b", "~/b", "~/a/."},
                                         WalkSettings{home_, false, {}, 4});
  std::vector<std::string> lines;
  for (const LocationOutcome& row : result.locations) lines.push_back(row.line);
  EXPECT_EQ(lines, (std::vector<std::string>{"~/a/*", "~/missing/*", "~/b", "~/b"}));
  ASSERT_EQ(result.locations.size(), 4u);
  EXPECT_EQ(result.locations[0].removed, 4u);  // f1, f2, f3 and d
  EXPECT_EQ(result.locations[1].removed, 0u);
  EXPECT_EQ(result.locations[2].removed, 1u);
  EXPECT_EQ(result.locations[3].removed, 0u);  // gone already
  // A missing folder or item is no failure: ENOENT and ENOTDIR mean that the line names nothing,
  // and the row simply stays at zero.
  for (const LocationOutcome& row : result.locations) EXPECT_EQ(row.failed, 0u) << row.line;

  make(home_, "f:c/x");
  make(home_, "f:c/y");
  result = walkCacheLocations({"~/c/*", "~/none"},
                              WalkSettings{home_, true, openHoldingFolder(holding_, false), 4});
  ASSERT_EQ(result.locations.size(), 2u);
  EXPECT_EQ(result.locations[0].movedAside, 2u);
  // The move of a missing item ends in ENOENT, which returns before movedAside is counted.
  EXPECT_EQ(result.locations[1].movedAside, 0u);
  ASSERT_EQ(result.held.size(), 2u);
  // Both entries come from the first line, so they share its row; the background pass uses this
  // index to add what it removes to the right line.
  for (const HeldItem& held : result.held) EXPECT_EQ(held.location, 0u) << held.name;

  // Root is not held back by permission bits, so the removal below would succeed and there would
  // be no failure to count.
  if (geteuid() != 0) {
    // A folder that cannot be written keeps its entry: counted with its error.
    make(home_, "f:ro/keep");
    // Mode 0500 lets the owner list and enter the folder but not unlink anything in it, so the
    // walk finds the entry and then fails to remove it.
    ASSERT_EQ(chmod((home_ + "/ro").c_str(), 0500), 0);
    result = walkCacheLocations({"~/ro/*"}, WalkSettings{home_, false, {}, 4});
    // Put back before the assertions, since a failed ASSERT returns at once and would leave a
    // folder whose contents cannot be deleted.
    chmod((home_ + "/ro").c_str(), 0700);
    ASSERT_EQ(result.locations.size(), 1u);
    EXPECT_EQ(result.locations[0].failed, 1u);
  }
}

// --- the log's identity ---

// A host that called openlog with an identity of its own: every line of the
// walk, the per-entry ones included, reaches the log (real datagrams at the
// /dev/log of a private mount namespace) with that identity. The batched
// writer, which sends as a process that never called openlog, is for the
// programs that allow it; the allowed row is the control that shows the
// check can fail.
struct IdentityCase {
  const char* name;
  bool batchingAllowed;
  // Tested as an equivalence: true needs the identity on every walk line, false needs at least one
  // walk line without it.
  bool allCarryTheHostsIdentity;
};
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class LogIdentityTest : public TempHomeTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(LogIdentityTest, EveryLineCarriesTheIdentityTheHostGaveOpenlog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const IdentityCase c = GetParam();
  for (int i = 0; i < 40; ++i) make(home_, "f:c/entry" + std::to_string(i));
  make(home_, "d:c/Nimbrel");
  const std::string home = home_;
  // The mount over /dev below must not reach the rest of the system, hence the private namespace;
  // the mount ends with it.
  vfhost::testing::ChildOutcome out = vfhost::testing::runInPrivateMountNamespace([&](std::string& report) {
    // Hides the real /dev/log, so the name is free to bind and the log lines arrive here instead
    // of at the system's logger.
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      report = "no tmpfs over /dev";
      return vfhost::testing::kChildSkip;
    }
    // A datagram socket keeps message borders, so each recv below returns exactly one log line.
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      report = "bind failed";
      return 1;
    }
    // After 5 seconds without a datagram recv fails and the reader ends, so the join below cannot
    // hang if the closing line never arrives.
    timeval timeout{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::vector<std::string> datagrams;
    // Has to run while the walk writes: a local datagram socket queues a limited number of
    // messages, and a sender would otherwise wait on a full queue that nobody empties.
    std::thread reader([&] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n < 0) return;
        datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
        // The closing line marks the end. It is matched at the end of the datagram, because the
        // priority, time and identity stand before the text.
        if (datagrams.back().ends_with("end of the walk")) return;
      }
    });
    ::closelog();
    ::openlog("SetupHost", LOG_PID, LOG_USER);
    // Set before the walk starts, as the walk makes its log queue at its beginning.
    vfhost::allowBatchedSyslog(c.batchingAllowed);
    WalkResult result = walkCacheLocations({"~/c/*", "~/\x01"}, WalkSettings{home, false, {}, 4});
    ::syslog(LOG_INFO, "end of the walk");
    // Until this returns, datagrams belongs to the reader thread and must not be read here.
    reader.join();
    // With LOG_PID each line carries "SetupHost[pid]: ". The number has to be taken in this child,
    // since it is the process that writes the lines.
    const std::string host = "SetupHost[" + std::to_string(::getpid()) + "]: ";
    std::size_t walkLines = 0, carrying = 0;
    for (const std::string& d : datagrams) {
      if (d.find("Cache cleanup: ") == std::string::npos) continue;
      ++walkLines;
      if (d.find(host) != std::string::npos) ++carrying;
    }
    // 40 entries, the exempt folder, the line with a control character.
    if (walkLines != 42) report += "walk lines: " + std::to_string(walkLines) + "; ";
    if ((carrying == walkLines) != c.allCarryTheHostsIdentity) {
      report += std::to_string(carrying) + " of " + std::to_string(walkLines) + " carry " + host;
    }
    return report.empty() ? 0 : 1;
  });
  if (out.code == vfhost::testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

INSTANTIATE_TEST_SUITE_P(Hosts, LogIdentityTest,
                         ::testing::Values(IdentityCase{"AnyHost", false, true},
                                           IdentityCase{"BatchingAllowedControl", true, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- links on the way to a listed location ---

struct LinkCase {
  const char* name;
  bool deferred;
  bool giveLinkAway;    // the link ~/.cache belongs to another user
  bool giveTargetAway;  // the folder it leads to does
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkRuleTest : public TempHomeTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkRuleTest, FollowedOnlyWhenTheLinkAndItsFolderAreTheUsers) {
  const LinkCase& c = GetParam();
  struct passwd* nobody = getpwnam("nobody");
  // Only rows that change an owner need root and the second user; the two rows with the user's own
  // link run for anybody.
  if ((c.giveLinkAway || c.giveTargetAway) && (geteuid() != 0 || nobody == nullptr)) {
    GTEST_SKIP() << "giving a link or folder to another user needs root and a user nobody";
  }
  // ~/.cache on another disk, as users do on purpose.
  std::string elsewhere = top_ + "/elsewhere";
  make(elsewhere, "f:cache/thumbnails/t1");
  make(elsewhere, "f:cache/item");
  make(home_, "l:.cache>" + elsewhere + "/cache");
  // lchown changes the link itself, where chown would follow it and change the folder. The next
  // line uses chown on the folder's own path, so each row gives away exactly one of the two.
  if (c.giveLinkAway) ASSERT_EQ(lchown((home_ + "/.cache").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  if (c.giveTargetAway) ASSERT_EQ(chown((elsewhere + "/cache").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::string holding = tmp_ + "/Caches";
  ASSERT_TRUE(vfhost::createFolder(holding));

  testing::LogCapture log;
  WalkResult result =
      walkCacheLocations({"~/.cache/thumbnails/*", "~/.cache/item"},
                         WalkSettings{home_, c.deferred, openHoldingFolder(holding, false), 4});
  const bool refused = c.giveLinkAway || c.giveTargetAway;
  std::string why = c.giveLinkAway ? "the link " + home_ + "/.cache belongs to another user"
                                   : "the folder that the link " + home_ + "/.cache leads to belongs to another user";
  std::vector<std::string> expected;
  if (refused) {
    expected = {"Cache cleanup: passing over " + home_ + "/.cache/thumbnails: " + why,
                "Cache cleanup: passing over " + home_ + "/.cache/item: " + why};
    EXPECT_EQ(tree(elsewhere), (std::set<std::string>{"cache", "cache/thumbnails", "cache/thumbnails/t1",
                                                      "cache/item"}));
    ASSERT_EQ(result.locations.size(), 2u);
    for (const LocationOutcome& row : result.locations) {
      EXPECT_EQ(row.failed, 1u);
      // The refusal brings EPERM as its error, and noteFailure keeps the first error of a row.
      EXPECT_EQ(row.firstError, EPERM);
    }
  } else {
    // The modes log opposite halves of the list: normal mode names the entries of the folder line
    // and is silent on the item line, deferred mode does the reverse.
    if (!c.deferred) expected = {"Cache cleanup: " + home_ + "/.cache/thumbnails/t1"};
    if (c.deferred) expected = {"Deferred item: " + home_ + "/.cache/item"};
    // The listed folder itself stays; just its entries and the named item go, through the link and
    // on the other side of it.
    EXPECT_EQ(tree(elsewhere), (std::set<std::string>{"cache", "cache/thumbnails"}));
    EXPECT_EQ(tree(holding), (c.deferred ? std::set<std::string>{"t1", "item"} : std::set<std::string>{}));
  }
  EXPECT_EQ(log.texts(), expected);
}

const LinkCase kLinkCases[] = {
    {"own_link_followed", false, false, false},
    {"deferred_own_link_followed", true, false, false},
    {"link_of_another_user_passed_over", false, true, false},
    {"deferred_link_of_another_user_passed_over", true, true, false},
    {"folder_of_another_user_passed_over", false, false, true},
    {"deferred_folder_of_another_user_passed_over", true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Links, LinkRuleTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Only the home may be a link without an ownership check, since it is opened by path and
// everything after it from that descriptor. The log keeps the path as it was given, so the line
// shows linkedhome and not realhome.
TEST_F(WalkOrderTest, HomeFolderMayBeALink) {
  std::string real = top_ + "/realhome";
  make(real, "f:.cache/thumbnails/t");
  std::string linked = top_ + "/linkedhome";
  ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
  testing::LogCapture log;
  walkCacheLocations({"~/.cache/thumbnails/*"}, WalkSettings{linked, false, {}, 4});
  EXPECT_EQ(tree(real), (std::set<std::string>{".cache", ".cache/thumbnails"}));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Cache cleanup: " + linked + "/.cache/thumbnails/t"});
}

// --- a folder on the way swapped for a link while the walk runs ---

// A second process swaps a folder of the listed path for a link to a decoy
// folder holding the same names, at the walk's first log line: by then the
// walk has opened the listed folder and listed some of it. The walk must
// still remove (or move) only the real folder's entries. The same swap
// against a walk by path (the positive control) loses the decoy's files.
struct SwapCase {
  const char* name;
  bool deferred;
  // When set, the listed folder itself is not renamed, only the one above it, so a lookup that
  // starts again from the home would go wrong one step earlier.
  bool swapParent;  // ~/.cache instead of the listed ~/.cache/thumbnails
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwapRaceTest : public TempHomeTest, public ::testing::WithParamInterface<SwapCase> {
 protected:
  static constexpr int kFiles = 1000;
  static constexpr int kTrials = 3;

  static std::string fileName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    return name;
  }

  // The old walk: lists by path, then removes or moves each entry by path.
  static void walkByPath(const std::string& folder, bool deferred, const std::string& holding) {
    // The names are all read first, then each one is looked up again by its full path. That second
    // lookup is what a swap can lead into the decoy.
    for (const std::string& name : vfhost::folderEntries(folder)) {
      std::string path = vfhost::joinPath(folder, name);
      bool isFolder = false;
      if (SelectionRules{}.exempts(name) && vfhost::itemExists(path, isFolder) && isFolder) {
        vfhost::syslogLine(kCleanupLogPriority, "Cache cleanup: skipping %s", path.c_str());
        continue;
      }
      if (deferred) {
        (void)vfhost::moveItem(path, vfhost::joinPath(holding, name));
        continue;
      }
      // The swap happens inside this log call, so the removal on the next line already works on
      // the decoy's file of the same name.
      if (vfhost::itemExists(path)) vfhost::syslogLine(kCleanupLogPriority, "Cache cleanup: %s", path.c_str());
      (void)vfhost::removeItem(path);  // what stays is what the comparison looks at
    }
  }

  // One trial under base (a fresh folder in the home); gives how many of
  // the decoy's files were lost.
  int trial(const std::string& base, bool byPath) {
    const SwapCase& c = GetParam();
    std::string listed = base + "/.cache/thumbnails";
    std::string decoy = base + "/decoy";
    // "d:." makes the folder itself with nothing in it.
    make(listed, "d:.");
    make(decoy, "d:thumbnails");
    for (int i = 0; i < kFiles; ++i) {
      // An exempt folder halfway: the deferred mode's only log line comes
      // from it, and it falls in the middle of the listing.
      if (i == kFiles / 2) make(listed, "d:Nimbrel");
      // Same names on both sides but different contents, so the count at the end can tell an
      // untouched decoy file from anything else.
      EXPECT_TRUE(vfhost::testing::writeFile(listed + "/" + fileName(i), "cache"));
      EXPECT_TRUE(vfhost::testing::writeFile(decoy + "/thumbnails/" + fileName(i), "decoy"));
    }
    std::string victim = c.swapParent ? base + "/.cache" : listed;
    // The link has to keep the rest of the path valid: with .cache swapped for decoy,
    // .cache/thumbnails/f0001 leads to decoy/thumbnails/f0001, the same file that swapping
    // thumbnails itself would lead to.
    std::string target = c.swapParent ? decoy : decoy + "/thumbnails";
    std::string holding = base + "/holding";
    make(holding, "d:.");

    int go[2], done[2];
    EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(done, O_CLOEXEC), 0);
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    pid_t swapper = fork();
    if (swapper == 0) {
      char byte;
      // Waits for the walk's first log line, so the swap cannot come before the walk has opened
      // and listed the folder.
      if (read(go[0], &byte, 1) != 1) _exit(1);
      int rc = rename(victim.c_str(), (victim + ".real").c_str()) == 0 &&
                       symlink(target.c_str(), victim.c_str()) == 0
                   ? 0
                   : 2;
      // The answer is sent after the swap, and even if the swap failed, so the walk is not left
      // waiting; the exit code then tells the parent about the failure.
      if (write(done[1], "x", 1) != 1) _exit(3);
      _exit(rc);
    }
    EXPECT_GT(swapper, 0);
    close(go[0]);
    // With the parent's copy closed, the swapper holds the last write end, so its death ends the
    // read in the observer instead of blocking it.
    close(done[1]);
    bool asked = false;
    // The first line asks for the swap and does not return until the answer is there, so whatever
    // waits for this line continues with the link in place. Later lines pass straight through.
    vfhost::setSyslogObserver([&](int, const std::string&) {
      if (asked) return;
      asked = true;
      char byte;
      if (write(go[1], "x", 1) == 1) (void)!read(done[0], &byte, 1);
    });
    std::string line = base.substr(home_.size() + 1) + "/.cache/thumbnails/*";
    if (byPath) {
      walkByPath(listed, c.deferred, holding);
    } else {
      walkCacheLocations({line}, WalkSettings{home_, c.deferred, openHoldingFolder(holding, false), 4});
    }
    vfhost::setSyslogObserver(nullptr);
    close(go[1]);
    close(done[0]);
    int status = 0;
    EXPECT_EQ(waitpid(swapper, &status, 0), swapper);
    // Without a log line there was no swap, and a decoy left whole would prove nothing.
    EXPECT_TRUE(asked) << "the walk wrote no line to swap at";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the swap failed";

    int kept = 0;
    for (int i = 0; i < kFiles; ++i) {
      // Adds 1 for each decoy file that still has its own content; a missing or changed one adds 0
      // and so counts as lost.
      kept += vfhost::testing::fileContent(decoy + "/thumbnails/" + fileName(i)) == "decoy";
    }
    if (!byPath) {
      // And the real folder's entries did go, or went aside.
      std::string real = c.swapParent ? base + "/.cache.real/thumbnails" : listed + ".real";
      // The swapped folder lives on under its ".real" name. The open descriptor follows it through
      // the rename, so everything but the exempt folder must be gone from there, and in deferred
      // mode all 1000 files must be in the holding folder.
      EXPECT_EQ(tree(real), std::set<std::string>{"Nimbrel"});
      EXPECT_EQ(tree(holding).size(), c.deferred ? static_cast<std::size_t>(kFiles) : 0u);
    }
    return kFiles - kept;
  }
};

// The trials each get a fresh folder, as the swap leaves its link and the renamed folder behind.
TEST_P(SwapRaceTest, SwappedFolderLosesNothingOutsideTheList) {
  for (int t = 0; t < kTrials; ++t) {
    SCOPED_TRACE("trial " + std::to_string(t));
    EXPECT_EQ(trial(home_ + "/t" + std::to_string(t), false), 0);
  }
  // The same swap against a walk by path does lose files, so the trials can
  // fail.
  EXPECT_GT(trial(home_ + "/control", true), 0) << "the control lost nothing: the swap came too late";
}

const SwapCase kSwapCases[] = {
    {"listed_folder", false, false},
    {"listed_folder_deferred", true, false},
    {"parent_folder", false, true},
    {"parent_folder_deferred", true, true},
};

INSTANTIATE_TEST_SUITE_P(Swaps, SwapRaceTest, ::testing::ValuesIn(kSwapCases),
                         [](const auto& row) { return std::string(row.param.name); });

// --- the user's cache folder for "%C/" lines ---

struct CacheHomeCase {
  const char* name;
  bool needsRoot;
  std::optional<std::string> value;  // "$T" stands for the top folder, "$H" for the home
  bool used;                         // else ~/.cache
  // Empty also for the unset and the empty value: both fall back to ~/.cache without a message.
  std::string why;                   // logged when set and not used
  // Set: thumbnails/in-xdg is made in the value's folder (else in $T/xdg).
  bool plant = false;
  std::optional<std::string> configHome = std::nullopt;  // $XDG_CONFIG_HOME, "$T"/"$H" as above
};

void PrintTo(const CacheHomeCase& c, std::ostream* os) { *os << c.name; }

class CacheHomeTest : public TempHomeTest, public ::testing::WithParamInterface<CacheHomeCase> {};

TEST_P(CacheHomeTest, XdgCacheHomeOnlyWhenItIsTheUsersOwnFolderOutsideTheWayUp) {
  const CacheHomeCase& c = GetParam();
  struct passwd* nobody = getpwnam("nobody");
  if (c.needsRoot && (geteuid() != 0 || nobody == nullptr)) GTEST_SKIP() << "needs root and a user nobody";
  // Each folder that "%C" might be taken for has a thumbnails folder with a differently named
  // file, so the file that disappears tells which folder the walk used. The ones straight under
  // top_ and home_ catch a value naming the home or its parent.
  make(home_, "f:.cache/thumbnails/in-home");
  make(top_, "f:xdg/thumbnails/in-xdg");
  make(top_, "f:foreign/thumbnails/in-foreign");
  make(top_, "l:xdglink>xdg");
  make(top_, "f:afile");
  make(top_, "f:thumbnails/in-top");
  make(home_, "f:thumbnails/in-home-top");
  // Where settings and data live, and ways to them.
  make(home_, "f:.config/chromium/Default/Bookmarks");
  make(home_, "d:.config/inside");
  make(home_, "d:.local/share/inside");
  make(home_, "d:.cache-other");
  make(home_, "d:x");
  make(home_, "l:configlink>.config");
  make(top_, "d:conf-parent/conf");
  if (nobody != nullptr && geteuid() == 0) {
    ASSERT_EQ(chown((top_ + "/foreign").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  // Replaces until no mark is left, so the temporary paths must not hold "$T" or "$H" themselves,
  // or the loop would not end. An unset value stays unset.
  const auto expand = [this](std::optional<std::string> text) {
    if (text) {
      for (std::size_t at; (at = text->find("$T")) != std::string::npos;) text->replace(at, 2, top_);
      for (std::size_t at; (at = text->find("$H")) != std::string::npos;) text->replace(at, 2, home_);
    }
    return text;
  };
  std::optional<std::string> value = expand(c.value);
  // WalkSettings has a field for the cache folder but none for this variable, so it goes through
  // the environment.
  if (std::optional<std::string> configHome = expand(c.configHome)) setenv("XDG_CONFIG_HOME", configHome->c_str(), 1);
  // For rows with plant set, the refused folder itself gets a file to lose; otherwise its survival
  // would say nothing about the refusal.
  const std::string planted = (c.plant ? *value : top_ + "/xdg") + "/thumbnails/in-xdg";
  if (c.plant) make(*value, "f:thumbnails/in-xdg");
  testing::LogCapture log;
  WalkSettings settings{home_, false, {}, 4};
  settings.xdgCacheHome = value;
  // The same line twice: the message about the unused value must come once per walk, and the
  // second pass finds the folder empty and logs nothing. So at most two lines are expected in all.
  walkCacheLocations({"%C/thumbnails/*", "%C/thumbnails/*"}, settings);

  std::string folder = c.used ? *value : home_ + "/.cache";
  std::vector<std::string> expected;
  if (!c.why.empty()) {
    expected.push_back("Cache cleanup: XDG_CACHE_HOME " + *value + " is not used (" + *expand(c.why) + "); using " +
                       home_ + "/.cache");
  }
  // Joined with joinPath because the value "$T/xdg/" ends in a slash and is used as it was given.
  expected.push_back("Cache cleanup: " +
                     vfhost::joinPath(folder, std::string("thumbnails/") + (c.used ? "in-xdg" : "in-home")));
  EXPECT_EQ(log.texts(), expected);
  // Together with the next check: exactly one of the two candidate folders is emptied, the value's
  // when it is used and ~/.cache otherwise.
  EXPECT_EQ(testing::fs::exists(home_ + "/.cache/thumbnails/in-home"), c.used);
  EXPECT_EQ(testing::fs::exists(planted), !c.used);
  EXPECT_TRUE(testing::fs::exists(home_ + "/.config/chromium/Default/Bookmarks"));
  EXPECT_TRUE(testing::fs::exists(top_ + "/foreign/thumbnails/in-foreign"));
  EXPECT_TRUE(testing::fs::exists(top_ + "/thumbnails/in-top"));
  EXPECT_TRUE(testing::fs::exists(home_ + "/thumbnails/in-home-top"));
}

// The reasons follow the place reached, not the spelling. "$T/./home/" is still recognised as the
// home; "$H/configlink" ends in a link and is refused as one, while "$H/configlink/inside" passes
// through the link and is refused for lying inside ~/.config. The value "$T/conf-parent" is
// refused even when the configured folder below it, none/conf, does not exist yet.
const CacheHomeCase kCacheHomeCases[] = {
    {"unset", false, std::nullopt, false, ""},
    {"empty", false, "", false, ""},
    {"relative", false, "xdg", false, "not an absolute path"},
    {"the_home_itself", false, "$H", false, "the home folder or a parent of it"},
    {"the_home_spelt_otherwise", false, "$T/./home/", false, "the home folder or a parent of it"},
    {"a_parent_of_the_home", false, "$T", false, "the home folder or a parent of it"},
    {"the_root", false, "/", false, "the home folder or a parent of it"},
    {"another_users_folder", true, "$T/foreign", false, "a folder of another user"},
    {"a_link", false, "$T/xdglink", false, "a link"},
    {"a_file", false, "$T/afile", false, "not a folder"},
    {"missing", false, "$T/nope", false, "No such file or directory"},
    {"dot_dot", false, "$T/xdg/../xdg", false, "not a plain path"},
    {"a_good_one", false, "$T/xdg", true, ""},
    {"a_good_one_with_a_final_slash", false, "$T/xdg/", true, ""},
    // Never where settings or data live, however the folder is named.
    {"the_config_folder", false, "$H/.config", false, "the same folder as ~/.config, where settings or data live",
     true},
    {"inside_the_config_folder", false, "$H/.config/inside", false,
     "inside ~/.config, where settings or data live", true},
    {"the_data_folder", false, "$H/.local/share", false,
     "the same folder as ~/.local/share, where settings or data live", true},
    {"inside_the_data_folder", false, "$H/.local/share/inside", false,
     "inside ~/.local/share, where settings or data live", true},
    {"a_link_to_the_config_folder", false, "$H/configlink", false, "a link", true},
    {"through_a_link_into_the_config_folder", false, "$H/configlink/inside", false,
     "inside ~/.config, where settings or data live", true},
    {"dot_dot_into_the_config_folder", false, "$H/x/../.config", false, "not a plain path"},
    {"a_folder_holding_the_data_folder", false, "$H/.local", false,
     "it holds ~/.local/share, where settings or data live", true},
    {"the_xdg_config_folder", false, "$T/conf-parent/conf", false,
     "the same folder as XDG_CONFIG_HOME $T/conf-parent/conf, where settings or data live", true,
     "$T/conf-parent/conf"},
    {"a_folder_holding_the_xdg_config_folder", false, "$T/conf-parent", false,
     "it holds XDG_CONFIG_HOME $T/conf-parent/conf, where settings or data live", true, "$T/conf-parent/conf"},
    {"a_folder_holding_where_xdg_config_would_be", false, "$T/conf-parent", false,
     "it holds XDG_CONFIG_HOME $T/conf-parent/none/conf, where settings or data live", true,
     "$T/conf-parent/none/conf"},
    {"beside_the_settings_folders", false, "$H/.cache-other", true, "", true},
};

INSTANTIATE_TEST_SUITE_P(Values, CacheHomeTest, ::testing::ValuesIn(kCacheHomeCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A second path to the settings, which no text comparison can see: a bind
// mount of ~/.config elsewhere.
class CacheHomeMountTest : public TempHomeTest {};

// Calls openUserCacheFolder directly instead of walking, since the verdict and its reason are what
// matters. The path top_/bound/inside shares no text with ~/.config, so the refusal has to come
// from comparing the folders themselves.
TEST_F(CacheHomeMountTest, ThroughABindMountOfTheConfigFolderIsRefused) {
  make(home_, "f:.config/inside/thumbnails/profile");
  make(top_, "d:bound");
  const std::string value = top_ + "/bound/inside";
  const vfhost::testing::ChildOutcome child = vfhost::testing::runInPrivateMountNamespace([&](std::string& message) {
    // Needs the right to mount; without it the test is skipped with the system's reason. The mount
    // lives in the private namespace and does not outlast it.
    if (mount((home_ + "/.config").c_str(), (top_ + "/bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      message = std::string("no bind mount: ") + std::strerror(errno);
      return vfhost::testing::kChildSkip;
    }
    const vfhost::UniqueFd home(open(home_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const CacheFolder cache = openUserCacheFolder(home.get(), value);
    message = cache.why;
    // 1 means that the value was accepted as the cache folder. The reason travels in message, so
    // the parent can check that it was refused for the right cause.
    return cache.fromEnvironment ? 1 : 0;
  });
  if (child.code == vfhost::testing::kChildSkip) GTEST_SKIP() << child.message;
  EXPECT_EQ(child.code, 0);
  EXPECT_EQ(child.message, "inside ~/.config, where settings or data live");
}

}  // namespace
}  // namespace qazu
