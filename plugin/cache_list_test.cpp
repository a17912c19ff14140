// SPDX-License-Identifier: MIT
#include "plugin/cache_list.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/files/file_system_test_support.h"
#include "host/files/fs.h"
#include "host/files/held_open_test_support.h"
#include "plugin/cache_preview.h"
#include "plugin/cache_walk.h"
#include "plugin/qazu_test_support.h"

namespace qazu {
namespace {

using testing::TempHomeTest;

// --- the grammar ---

struct GrammarCase {
  const char* name;
  std::string line;
  LineKind kind;
  std::string relative;
  LocationBase base = LocationBase::Home;
};

void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }

class GrammarTest : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(GrammarTest, ParsesLine) {
  const GrammarCase& c = GetParam();
  CacheLocation location = parseCacheLocationLine(c.line);
  EXPECT_EQ(location.kind, c.kind);
  if (c.kind != LineKind::PassedOver) {
    EXPECT_EQ(location.relative, c.relative);
    EXPECT_EQ(location.base, c.base);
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
    {"dot_at_the_end", "~/a/.", LineKind::PassedOver, ""},
    {"dot_and_slash_at_the_end", "~/a/./", LineKind::PassedOver, ""},
    {"cache_folder_dot_at_the_end", "%C/a/.", LineKind::PassedOver, ""},
    {"dot_dir_entries", "~/a/./*", LineKind::Folder, "/a/."},
    {"dot_in_a_last_name", "~/a/.b", LineKind::Item, "/a/.b"},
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
    // A NUL or another control character passes the line over before any
    // other check: the file calls would stop at the NUL.
    {"nul_before_home_entries", std::string("~/\0/*", 5), LineKind::PassedOver, ""},
    {"nul_before_parent_entries", std::string("~/..\0/*", 7), LineKind::PassedOver, ""},
    {"torn_write_nuls", std::string("~/.cache\0\0\0\0", 12), LineKind::PassedOver, ""},
    {"carriage_return", "~/a/b\r", LineKind::PassedOver, ""},
    {"star_before_carriage_return", "~/a/*\r", LineKind::PassedOver, ""},
    {"escape", "~/a\x1b[0m/*", LineKind::PassedOver, ""},
    {"delete", "~/a\x7f", LineKind::PassedOver, ""},
    {"c1_next_line", "~/a\xc2\x85", LineKind::PassedOver, ""},
    {"tab_stays", "~/a\tb/*", LineKind::Folder, "/a\tb"},
    {"cache_folder_entries", "%C/thumbnails/*", LineKind::Folder, "/thumbnails", LocationBase::CacheFolder},
    {"cache_folder_item", "%C/a/b", LineKind::Item, "/a/b", LocationBase::CacheFolder},
    {"cache_folder_itself", "%C/", LineKind::PassedOver, ""},
    {"cache_folder_all_entries", "%C/*", LineKind::PassedOver, ""},
    {"cache_folder_parent", "%C/../x", LineKind::PassedOver, ""},
    {"cache_prefix_after_tilde_is_a_name", "~%C/x", LineKind::Item, "%C/x"},
    {"cache_prefix_without_slash_is_a_name", "%Cx", LineKind::Item, "%Cx"},
    {"other_two_byte_characters_stay", "~/caf\xc3\xa9/*", LineKind::Folder, "/caf\xc3\xa9"},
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

// The shipped list with XDG_CACHE_HOME at the folder of the browsers'
// profiles: a run and its dry run keep to ~/.cache.
TEST_F(ListTest, ShippedListLeavesTheProfilesWhenXdgCacheHomeIsTheConfigFolder) {
  const std::optional<std::string> shipped =
      vfhost::readTextFile(std::string(VF_SOURCE_DIR) + "/resources/userCacheLocations.txt");
  ASSERT_TRUE(shipped.has_value());
  writeList(*shipped);
  make(home_, "f:.config/chromium/Default/Bookmarks");
  make(home_, "f:.config/google-chrome/Default/Preferences");
  make(home_, "f:.cache/chromium/Default/Cache/data");
  const std::string config = home_ + "/.config";
  setenv("XDG_CACHE_HOME", config.c_str(), 1);
  const std::vector<std::string> lines = readCacheLocationList();
  const Preview preview = previewCacheLocations(lines, home_);
  testing::LogCapture log;
  walkCacheLocations(lines, false, HoldingFolder{});
  unsetenv("XDG_CACHE_HOME");

  ASSERT_EQ(preview.entries.size(), 1u);
  EXPECT_EQ(preview.entries[0].path, home_ + "/.cache/chromium/Default");
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "Cache cleanup: XDG_CACHE_HOME " + config +
                                 " is not used (the same folder as ~/.config, where settings or data "
                                 "live); using " + home_ + "/.cache",
                             "Cache cleanup: " + home_ + "/.cache/chromium/Default"}));
  EXPECT_EQ(testing::fs::exists(home_ + "/.cache/chromium/Default"), false);
  EXPECT_EQ(vfhost::testing::fileContent(home_ + "/.config/chromium/Default/Bookmarks"), "cache");
  EXPECT_EQ(vfhost::testing::fileContent(home_ + "/.config/google-chrome/Default/Preferences"), "cache");
}

// --- where a line starts ---

// The cache folder is opened at the first "%C/" line only, a value that
// is not used is told once, and its lines then start at "~/.cache".
using LocationStartsTest = TempHomeTest;

TEST_F(LocationStartsTest, OpenTheCacheFolderOnceAtTheFirstCacheLine) {
  const vfhost::UniqueFd home(::open(home_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(home);
  std::vector<std::string> told;
  LocationStarts starts(home.get(), home_, std::string("relative/path"),
                        [&told](const std::string& value, const std::string& why, const std::string& fallback) {
                          told.push_back(value + "|" + why + "|" + fallback);
                        });
  const LocationStart inHome = starts.of(parseCacheLocationLine("~/a/*"));
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(inHome.fd, home.get());
  EXPECT_EQ(inHome.relative, "/a");
  for (const char* line : {"%C/x/*", "%C/y"}) {
    const LocationStart start = starts.of(parseCacheLocationLine(line));
    EXPECT_EQ(start.fd, home.get()) << line;
    EXPECT_TRUE(start.inHome) << line;
    EXPECT_EQ(start.path, home_) << line;
    EXPECT_EQ(start.relative, std::string(".cache/") + (line[3] == 'x' ? "x" : "y")) << line;
  }
  EXPECT_EQ(told, (std::vector<std::string>{"relative/path|not an absolute path|" + home_ + "/.cache"}));
}

// --- what the rules keep ---

// Rules given to the walk (in either mode) and to the dry run keep the same
// entries: the dry run shows what the run removes. Other exempt names than
// the default ones show that both ask the rules, not a copy of them.
struct RulesCase {
  const char* name;
  bool deferred;
};

void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.name; }

class SelectionRulesTest : public TempHomeTest, public ::testing::WithParamInterface<RulesCase> {};

TEST_P(SelectionRulesTest, TheWalkAndTheDryRunKeepWhatTheRulesKeep) {
  static constexpr std::string_view kKept[] = {"keep"};
  const SelectionRules rules{.exemptNames = kKept, .keepMinutes = std::nullopt, .keepInUse = false};
  make(home_, "f:c/keep/inside");
  make(home_, "f:c/Nimbrel/inside");
  make(home_, "f:c/file");
  make(home_, "f:c/sub/keep/deep");  // only a listed folder's own entries are asked
  const std::string holding = tmp_ + "/Caches";
  ASSERT_TRUE(vfhost::createFolder(holding));
  const std::vector<std::string> lines = {"~/c/*"};

  const Preview preview = previewCacheLocations(lines, home_, rules);
  std::set<std::string> previewed;
  for (const PreviewEntry& entry : preview.entries) previewed.insert(entry.relative);
  EXPECT_EQ(previewed, (std::set<std::string>{"c/Nimbrel", "c/file", "c/sub"}));

  testing::LogCapture log;
  WalkSettings settings{home_, GetParam().deferred, openHoldingFolder(holding, false), 4};
  settings.rules = rules;
  (void)walkCacheLocations(lines, settings);
  EXPECT_EQ(tree(home_), (std::set<std::string>{"c", "c/keep", "c/keep/inside"}));
  EXPECT_TRUE(log.contains("Cache cleanup: skipping " + home_ + "/c/keep"));
  EXPECT_FALSE(log.contains("Cache cleanup: skipping " + home_ + "/c/Nimbrel"));
}

INSTANTIATE_TEST_SUITE_P(Modes, SelectionRulesTest,
                         ::testing::Values(RulesCase{"normal", false}, RulesCase{"deferred", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- the low-disk run's keep rules ---

// A home with what the age and in-use rules keep: young files (one among a
// folder entry's old ones), a folder entry a process works in, one whose
// file is open, an item line's item held open; and what they let go.
class KeepRulesTest : public TempHomeTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* item : {"f:c/old", "f:c/new", "f:c/mixed/old", "f:c/mixed/deep/new", "f:c/busy/sub/file",
                             "f:c/open/file", "f:item/x", "f:helditem/x"}) {
      make(home_, item);
    }
    for (auto it = std::filesystem::recursive_directory_iterator(home_);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      ASSERT_TRUE(vfhost::testing::setAge(it->path().string(), 2 * 60 * 60));
    }
    for (const char* young : {"c/new", "c/mixed/deep/new"}) {
      ASSERT_TRUE(vfhost::testing::setAge(home_ + "/" + young, 5 * 60));
    }
  }

  WalkResult walk(const SelectionRules& rules) {
    WalkSettings settings{home_, false, {}, GetParam()};
    settings.rules = rules;
    return walkCacheLocations(kLines, settings);
  }

  std::set<std::string> previewed(const SelectionRules& rules) {
    std::set<std::string> out;
    for (const PreviewEntry& entry : previewCacheLocations(kLines, home_, rules).entries) {
      out.insert(entry.relative + " " + std::to_string(entry.items));
    }
    return out;
  }

  const std::vector<std::string> kLines = {"~/c/*", "~/item", "~/helditem"};
};

TEST_P(KeepRulesTest, TheWalkAndTheDryRunKeepWhatIsYoungOrInUse) {
  vfhost::testing::HeldBy worker(home_ + "/c/busy/sub", "");
  vfhost::testing::HeldBy reader("", home_ + "/c/open/file");
  vfhost::testing::HeldBy itemReader("", home_ + "/helditem/x");
  for (const auto* holder : {&worker, &reader, &itemReader}) ASSERT_TRUE(holder->ok()) << holder->why();
  const SelectionRules rules{.keepMinutes = 60, .keepInUse = true};

  // c/mixed: its old file alone; its young file's folders stay.
  EXPECT_EQ(previewed(rules), (std::set<std::string>{"c/old 1", "c/mixed 1", "item 2"}));

  testing::LogCapture log;
  const WalkResult result = walk(rules);
  EXPECT_EQ(tree(home_), (std::set<std::string>{"c", "c/new", "c/mixed", "c/mixed/deep", "c/mixed/deep/new",
                                                "c/busy", "c/busy/sub", "c/busy/sub/file", "c/open",
                                                "c/open/file", "helditem", "helditem/x"}));
  for (const char* held : {"c/busy", "c/open", "helditem"}) {
    EXPECT_TRUE(log.contains("Cache cleanup: keeping " + home_ + "/" + held +
                             ": a process of the user holds it open"))
        << held;
  }
  EXPECT_FALSE(log.contains("Cache cleanup: " + home_ + "/c/new")) << "a kept entry is not said to go";
  EXPECT_TRUE(log.contains("Cache cleanup: " + home_ + "/c/mixed"));
  ASSERT_EQ(result.locations.size(), 3u);
  // new, busy, open; and in mixed its young file and the two folders above it.
  EXPECT_EQ(result.locations[0].kept, 6u);
  EXPECT_EQ(result.locations[0].failed, 0u);
  EXPECT_EQ(result.locations[2].kept, 1u);
}

// Without the rules (the first-login run) the same home goes whole, the
// holders running: the rules kept it, not the fixture.
TEST_P(KeepRulesTest, WithoutTheRulesEverythingGoes) {
  vfhost::testing::HeldBy worker(home_ + "/c/busy/sub", "");
  vfhost::testing::HeldBy reader("", home_ + "/helditem/x");
  ASSERT_TRUE(worker.ok() && reader.ok()) << worker.why() << reader.why();
  EXPECT_EQ(previewed({}).size(), 7u);
  testing::LogCapture log;
  const WalkResult result = walk({});
  EXPECT_EQ(tree(home_), (std::set<std::string>{"c"}));
  EXPECT_EQ(result.locations[0].kept + result.locations[2].kept, 0u);
}

// The open files cannot be read: every entry the rule judges is kept, and
// the walk says so once; a wider removal never follows from it.
TEST_P(KeepRulesTest, AScanThatFailedKeepsEveryEntry) {
  SelectionRules rules{.keepInUse = true};
  rules.facts = std::make_shared<SelectionFacts>(SelectionFacts{.inUse = vfhost::HeldOpen{.error = EACCES}});
  EXPECT_TRUE(previewed(rules).empty());
  const std::set<std::string> before = tree(home_);
  testing::LogCapture log;
  (void)walk(rules);
  EXPECT_EQ(tree(home_), before);
  EXPECT_TRUE(log.contains("Cache cleanup: the open files of the user's processes cannot be read (" +
                           std::string(std::strerror(EACCES)) + "); every listed entry is kept"));
  // Unprepared rules know nothing either: they keep.
  EXPECT_EQ(SelectionRules{.keepInUse = true}.ofItem(AT_FDCWD, home_), EntryVerdict::InUse);
}

// Processes of the user that could not be looked at are said once; the
// scan itself stands, and what nothing holds goes.
TEST_P(KeepRulesTest, ProcessesThatCouldNotBeReadAreSaidOnce) {
  SelectionRules rules{.keepInUse = true};
  rules.facts = std::make_shared<SelectionFacts>(SelectionFacts{.inUse = vfhost::HeldOpen{.unreadable = 2}});
  testing::LogCapture log;
  (void)walk(rules);
  EXPECT_EQ(tree(home_), (std::set<std::string>{"c"}));
  EXPECT_TRUE(log.contains("Cache cleanup: the open files of 2 processes of the user cannot be read; they "
                           "count as holding nothing"));
}

INSTANTIATE_TEST_SUITE_P(Threads, KeepRulesTest, ::testing::Values(4u, 1u),
                         [](const auto& row) { return row.param == 1 ? "one_thread" : "pool"; });

}  // namespace
}  // namespace qazu
