#include "plugin/cache_walk.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/fs.h"
#include "plugin/test_home.h"

namespace qazu {
namespace {

using testing::TempHomeTest;

// --- the grammar ---

struct GrammarCase {
  const char* name;
  std::string line;
  LineKind kind;
  std::string relative;
};

void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }

class GrammarTest : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(GrammarTest, ParsesLine) {
  const GrammarCase& c = GetParam();
  CacheLocation location = parseCacheLocationLine(c.line);
  EXPECT_EQ(location.kind, c.kind);
  if (c.kind != LineKind::PassedOver) {
    EXPECT_EQ(location.relative, c.relative);
  }
}

const GrammarCase kGrammarCases[] = {
    {"plain_item", "a/b", LineKind::Item, "a/b"},
    {"tilde_item", "~/a/b", LineKind::Item, "/a/b"},
    {"only_one_tilde_dropped", "~~a", LineKind::Item, "~a"},
    {"folder", "~/a/b/*", LineKind::Folder, "/a/b"},
    {"star_cuts_two_whatever_they_are", "a/bc*", LineKind::Folder, "a/b"},
    {"spaces_stay", " a ", LineKind::Item, " a "},
    {"dot_component_inside", "~/a/./b", LineKind::Item, "/a/./b"},
    {"dots_in_a_name", "~/a..b/*", LineKind::Folder, "/a..b"},
    {"empty", "", LineKind::PassedOver, ""},
    {"tilde", "~", LineKind::PassedOver, ""},
    {"tilde_slash", "~/", LineKind::PassedOver, ""},
    {"slashes", "~//", LineKind::PassedOver, ""},
    {"star", "*", LineKind::PassedOver, ""},
    {"tilde_star", "~*", LineKind::PassedOver, ""},
    {"home_entries", "~/*", LineKind::PassedOver, ""},
    {"home_entries_without_tilde", "/*", LineKind::PassedOver, ""},
    {"dot", "./", LineKind::PassedOver, ""},
    {"dot_entries", "~/./*", LineKind::PassedOver, ""},
    {"parent", "..", LineKind::PassedOver, ""},
    {"parent_entries", "~/../*", LineKind::PassedOver, ""},
    {"parent_in_the_middle", "~/a/../../b", LineKind::PassedOver, ""},
    {"parent_at_the_end", "~/a/..", LineKind::PassedOver, ""},
    {"parent_after_cut", "~/a/..x*", LineKind::PassedOver, ""},
};

INSTANTIATE_TEST_SUITE_P(Lines, GrammarTest, ::testing::ValuesIn(kGrammarCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SplitLines, SplitsAtEveryNewlineTrimmingNothing) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitLines(""), V{""});
  EXPECT_EQ(splitLines("\n"), (V{"", ""}));
  EXPECT_EQ(splitLines("a\nb\n"), (V{"a", "b", ""}));
  EXPECT_EQ(splitLines("a\r\n\tb \n\nc"), (V{"a\r", "\tb ", "", "c"}));
}

// --- reading the installed list ---

class ListTest : public TempHomeTest {
 protected:
  std::string listPath() { return root_ + std::string(kBundlePath) + "/Resources/userCacheLocations.txt"; }
  void writeList(const std::string& text) {
    testing::fs::create_directories(testing::fs::path(listPath()).parent_path());
    std::ofstream(listPath(), std::ios::binary) << text;
  }
};

TEST_F(ListTest, ReadsTheInstalledListUnderTheSystemRoot) {
  EXPECT_EQ(cacheLocationListPath(), listPath());
  writeList("~/a/*\n~/b\r\n");
  EXPECT_EQ(readCacheLocationList(), (std::vector<std::string>{"~/a/*", "~/b\r", ""}));
}

TEST_F(ListTest, MissingOrBadListGivesNoLines) {
  EXPECT_TRUE(readCacheLocationList().empty());
  writeList("~/a\n\xff\xfe/*\n");
  EXPECT_TRUE(readCacheLocationList().empty());
  testing::fs::remove(listPath());
  testing::fs::create_directory(listPath());  // a folder where the file should be
  EXPECT_TRUE(readCacheLocationList().empty());
}

// --- the walk ---

struct WalkCase {
  const char* name;
  bool deferred;
  std::vector<std::string> made;      // under the home folder (see make())
  std::vector<std::string> lines;
  std::set<std::string> leftInHome;   // afterwards
  std::set<std::string> held;         // in the holding folder afterwards
  std::set<std::string> logged;       // "$" stands for the home folder
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkTest : public TempHomeTest, public ::testing::WithParamInterface<WalkCase> {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    holding_ = tmp_ + "/Caches";
    ASSERT_TRUE(vfhost::createFolder(holding_));
    // Beside the home folder: what a line reaching outside would hit.
    make(top_, "f:outside/keep");
  }
  std::string expand(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '$' ? home_ : std::string(1, c);
    return out;
  }
  std::string holding_;
};

TEST_P(WalkTest, RemovesOrMovesWhatTheLinesName) {
  const WalkCase& c = GetParam();
  for (const std::string& what : c.made) make(home_, what);
  testing::LogCapture log;
  WalkSettings settings{home_, c.deferred, holding_, 4};
  WalkResult result = walkCacheLocations(c.lines, settings);

  EXPECT_EQ(tree(home_), c.leftInHome);
  EXPECT_EQ(tree(holding_), c.held);
  EXPECT_EQ(tree(top_ + "/outside"), std::set<std::string>{"keep"});
  std::multiset<std::string> logged, expected;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, 118) << line.text;
    logged.insert(line.text);
  }
  for (const std::string& line : c.logged) expected.insert(expand(line));
  EXPECT_EQ(logged, expected);
  EXPECT_TRUE(result.inPlace.empty());
}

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
     {"a", "a/b", "a/c\r", "a/d", "a/d/e"}, {}, {}},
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
    {"deferred_passed_over_lines_touch_nothing", true,
     {"f:keep"}, {"", "~", "~/", "~/*", "*", "~*", "~/..", "~/../*"},
     {"keep"}, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, WalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& row) { return std::string(row.param.name); });

class WalkOrderTest : public WalkTest {};

// The pool removes entries at the same time, yet the lines come in the
// walk's order: line by line, and entry by entry in the listing's order.
TEST_F(WalkOrderTest, LogLinesKeepTheWalkOrder) {
  for (int i = 0; i < 60; ++i) make(home_, "f:many/e" + std::to_string(i) + "/sub/file");
  make(home_, "d:many/Carten/keep");
  make(home_, "f:second/only");
  std::vector<std::string> expected;
  for (const std::string& name : vfhost::folderEntries(home_ + "/many")) {
    expected.push_back(name == "Carten" ? "Cache cleanup: skipping " + home_ + "/many/Carten"
                                        : "Cache cleanup: " + home_ + "/many/" + name);
  }
  expected.push_back("Cache cleanup: " + home_ + "/second/only");

  testing::LogCapture log;
  walkCacheLocations({"~/many/*", "~/second/*"}, WalkSettings{home_, false, {}, 4});
  EXPECT_EQ(log.texts(), expected);
  EXPECT_EQ(tree(home_), (std::set<std::string>{"many", "many/Carten", "many/Carten/keep", "second"}));
}

TEST_F(WalkOrderTest, DeferredLinesKeepTheWalkOrder) {
  make(home_, "d:c/Ludora");
  testing::LogCapture log;
  walkCacheLocations({"~/b", "~/c/*", "~/a"}, WalkSettings{home_, true, holding_, 4});
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Deferred item: " + home_ + "/b",
                                                   "Cache cleanup: skipping " + home_ + "/c/Ludora",
                                                   "Deferred item: " + home_ + "/a"}));
}

TEST_F(WalkOrderTest, CurrentUsersHomeFolderIsTheBase) {
  make(home_, "f:a/b");
  make(home_, "f:c/d");
  walkCacheLocations({"~/a/*"}, false, {});
  walkCacheLocations({"~/c/d"}, true, openHoldingFolder(holding_, false));
  EXPECT_EQ(tree(home_), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(tree(holding_), std::set<std::string>{"d"});
}

TEST_F(WalkOrderTest, NoUsableHomeTouchesNothing) {
  make(top_, "f:relative/a/b");
  auto cwd = testing::fs::current_path();
  testing::fs::current_path(top_);
  for (const std::string& home : {std::string(), std::string("relative")}) {
    walkCacheLocations({"~/a/*", "a/b"}, WalkSettings{home, false, {}, 4});
  }
  testing::fs::current_path(cwd);
  EXPECT_TRUE(testing::fs::exists(top_ + "/relative/a/b"));
}

}  // namespace
}  // namespace qazu
