// SPDX-License-Identifier: MIT
// The removal's age rule (RemoveOptions::keepTouchedSinceNs) on real trees,
// in the single-thread walker, the pool and the measure: what was touched
// lately stays with the folders above it, counted kept, never failed.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/files/held_open_test_support.h"
#include "host/files/parallel_removal.h"
#include "host/files/remove_tree.h"
#include "host/base/test_dir.h"
#include "host/base/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using vfhost::testing::setAge;
using vfhost::testing::TestDir;

constexpr long kOld = 2 * 60 * 60;  // two hours
constexpr long kYoung = 60;         // a minute
constexpr std::int64_t kHourNs = 3600LL * 1'000'000'000;

std::int64_t nowNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Items below base: "f:path" a file, "d:path" a folder, "l:path" a dangling
// link; "big:path:N" a folder of N files, large enough to be shared out
// between the pool's threads.
void make(const std::string& base, const std::string& what) {
  const std::string rest = what.substr(what.find(':') + 1);
  if (what.starts_with("big:")) {
    const std::string folder = base + "/" + rest.substr(0, rest.find(':'));
    fs::create_directories(folder);
    const int n = std::stoi(rest.substr(rest.find(':') + 1));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(vfhost::testing::writeFile(folder + "/n" + std::to_string(i), "x"));
    return;
  }
  const fs::path path = fs::path(base) / rest;
  fs::create_directories(what[0] == 'd' ? path : path.parent_path());
  if (what[0] == 'f') ASSERT_TRUE(vfhost::testing::writeFile(path.string(), "data"));
  if (what[0] == 'l') fs::create_symlink("/nowhere/at/all", path);
}

std::set<std::string> tree(const std::string& base) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), base).string();
    if (rel.find("/n") == std::string::npos) out.insert(rel);  // a big folder's files are counted apart
  }
  return out;
}

std::size_t bigFilesLeft(const std::string& base) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    if (fs::relative(it->path(), base).string().find("/n") != std::string::npos) ++n;
  }
  return n;
}

struct AgeCase {
  const char* name;
  std::vector<std::string> items;  // all made two hours old
  // Made young: "path" both times, "a:path" its access time only, "m:path"
  // its modification time only.
  std::vector<std::string> young;
  std::set<std::string> left;  // what stays (a big folder's files apart)
  std::uint64_t kept;          // the kept count (a big folder's files apart)
};

void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }

const AgeCase kAgeCases[] = {
    {"young_file_keeps_the_folders_above_it",
     {"f:e/a/old", "f:e/a/b/young", "f:e/c/old"},
     {"e/a/b/young"},
     {"e", "e/a", "e/a/b", "e/a/b/young"},
     4},
    {"a_file_read_lately_stays", {"f:e/read", "f:e/old"}, {"a:e/read"}, {"e", "e/read"}, 2},
    {"a_file_written_lately_stays", {"f:e/written"}, {"m:e/written"}, {"e", "e/written"}, 2},
    {"a_folder_modified_lately_stays_its_old_files_go",
     {"f:e/d/old", "f:e/d/sub/old"},
     {"m:e/d"},
     {"e", "e/d"},
     2},
    // Every listing may move a folder's access time: it keeps nothing.
    {"a_folder_read_lately_goes", {"f:e/d/old"}, {"a:e/d"}, {}, 0},
    {"a_young_link_stays_itself", {"l:e/link", "f:e/old"}, {"e/link"}, {"e", "e/link"}, 2},
    {"the_entry_itself_young", {"f:e"}, {"e"}, {"e"}, 1},
    {"nothing_young_everything_goes", {"f:e/a/old", "d:e/b"}, {}, {}, 0},
    {"a_shared_out_folder_keeps_its_young_file",
     {"big:e/big:3000", "f:e/big/young", "f:e/other/old"},
     {"e/big/young"},
     {"e", "e/big", "e/big/young"},
     3},
};

enum class Engine { Walker, Pool, OneThreadPool };

struct Outcome {
  vfhost::RemoveResult result;
  std::uint64_t measured = 0;  // what the measure said would go
};

class AgeRule : public ::testing::TestWithParam<std::tuple<AgeCase, Engine>> {
 protected:
  // Builds the case under a fresh folder, measures and removes "e".
  Outcome run(const AgeCase& c, Engine engine, bool withRule, std::string& base) {
    base = dir_.path() + (withRule ? "/with" : "/without");
    fs::create_directories(base);
    for (const std::string& item : c.items) make(base, item);
    // Old first, bottom up (a file's times do not move its folder's), then
    // the young ones.
    std::vector<std::string> all;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
      all.push_back(it->path().string());
    }
    for (const std::string& path : all) EXPECT_TRUE(setAge(path, kOld));
    for (const std::string& y : c.young) {
      const bool accessOnly = y.starts_with("a:");
      const bool modifyOnly = y.starts_with("m:");
      const std::string path = base + "/" + (accessOnly || modifyOnly ? y.substr(2) : y);
      EXPECT_TRUE(setAge(path, modifyOnly ? kOld : kYoung, accessOnly ? kOld : kYoung)) << path;
    }
    std::optional<std::int64_t> since;
    if (withRule) since = nowNs() - kHourNs;
    const auto folder = vfhost::testing::openFolder(base);
    Outcome out;
    out.measured = vfhost::measureTreeAt(folder->get(), "e", nullptr, since).items;
    vfhost::RemoveOptions options;
    options.keepTouchedSinceNs = since;
    if (engine == Engine::Walker) {
      out.result = vfhost::removeTreeAt(folder->get(), "e", base + "/e", options);
    } else {
      vfhost::ParallelRemoval pool(engine == Engine::Pool ? 4 : 1, options);
      pool.submit(folder, "e", base + "/e");
      out.result = pool.drain();
    }
    return out;
  }

  TestDir dir_;
};

TEST_P(AgeRule, KeepsWhatWasTouchedLatelyWithTheFoldersAboveIt) {
  const auto& [c, engine] = GetParam();
  std::string base;
  const Outcome kept = run(c, engine, true, base);
  EXPECT_EQ(tree(base), c.left);
  EXPECT_EQ(kept.result.failed, 0u) << kept.result.firstFailedPath << ": " << kept.result.firstError;
  EXPECT_EQ(kept.result.kept, c.kept);
  EXPECT_EQ(bigFilesLeft(base), 0u);
  EXPECT_EQ(kept.measured, kept.result.removed) << "the measure shows what the removal takes";

  // Without the rule the same tree goes whole: the rule, not the fixture,
  // kept it.
  const Outcome all = run(c, engine, false, base);
  EXPECT_TRUE(tree(base).empty());
  EXPECT_EQ(all.result.failed, 0u);
  EXPECT_EQ(all.result.kept, 0u);
  EXPECT_EQ(all.measured, all.result.removed);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgeRule,
                         ::testing::Combine(::testing::ValuesIn(kAgeCases),
                                            ::testing::Values(Engine::Walker, Engine::Pool, Engine::OneThreadPool)),
                         [](const auto& row) {
                           const Engine e = std::get<1>(row.param);
                           return std::string(std::get<0>(row.param).name) +
                                  (e == Engine::Walker ? "_walker" : e == Engine::Pool ? "_pool" : "_one_thread");
                         });

// A folder that stays for another reason than the rule (a folder it cannot
// empty: closed, not opened up) is still a failure, and only what the rule
// keeps counts kept. As root the child drops to nobody, whom permissions
// bind.
TEST(AgeRuleFailures, AFolderLeftForAnotherReasonIsStillAFailure) {
  TestDir dir;
  const std::string base = dir / "work";
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
  }
  const vfhost::testing::ChildOutcome out = vfhost::testing::runInChild([&](std::string& message) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      message = "cannot drop to nobody";
      return vfhost::testing::kChildSkip;
    }
    make(base, "f:e/closed/old");
    make(base, "f:e/open/young");
    for (const char* p : {"e/closed/old", "e/closed", "e/open", "e"}) (void)setAge(base + "/" + p, kOld);
    (void)setAge(base + "/e/open/young", kYoung);
    ::chmod((base + "/e/closed").c_str(), 0500);
    vfhost::RemoveOptions options;
    options.keepTouchedSinceNs = nowNs() - kHourNs;
    options.openUp = false;
    const vfhost::UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const vfhost::RemoveResult r = vfhost::removeTreeAt(folder.get(), "e", base + "/e", options);
    ::chmod((base + "/e/closed").c_str(), 0700);
    // closed/old and closed fail; young, open and e are kept.
    message = "failed " + std::to_string(r.failed) + " kept " + std::to_string(r.kept);
    return r.failed == 2 && r.kept == 3 ? 0 : 1;
  });
  if (out.code == vfhost::testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

}  // namespace
