// SPDX-License-Identifier: MIT
#include "plugin/cache_preview.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "host/files/folder_walk.h"
#include "host/files/fs.h"
#include "host/files/remove_tree.h"
#include "host/base/unique_fd.h"
#include "plugin/qazu_test_support.h"

namespace qazu {
namespace {

using testing::TempHomeTest;

class PreviewTest : public TempHomeTest {
 protected:
  // A file of the given size, parents included.
  void file(const std::string& relative, std::size_t size) {
    testing::fs::path path = testing::fs::path(home_) / relative;
    testing::fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(size, 'x');
  }
  std::uint64_t allocated(const std::string& relative) {
    struct stat st;
    EXPECT_EQ(lstat((home_ + "/" + relative).c_str(), &st), 0) << relative;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  std::map<std::string, PreviewEntry> byPath(const Preview& preview) {
    std::map<std::string, PreviewEntry> out;
    for (const PreviewEntry& entry : preview.entries) {
      EXPECT_TRUE(out.emplace(entry.path.substr(home_.size() + 1), entry).second) << entry.path;
    }
    return out;
  }
};

TEST_F(PreviewTest, CountsWhatTheWalkWouldRemoveAndRemovesNothing) {
  file(".cache/thumbnails/a", 20000);
  file(".cache/thumbnails/sub/b", 70000);
  file(".cache/thumbnails/Nimbrel/kept", 5000);
  file(".thumbnails/big", 300000);
  file("Documents/keep", 1 << 20);
  // A link's target is not counted; a file with another name outside the
  // removed items frees nothing; two names both inside count once.
  testing::fs::create_symlink(home_ + "/Documents/keep", home_ + "/.cache/thumbnails/link");
  testing::fs::create_hard_link(home_ + "/Documents/keep", home_ + "/.cache/thumbnails/shared");
  file(".cache/thumbnails/pair1", 40000);
  testing::fs::create_hard_link(home_ + "/.cache/thumbnails/pair1", home_ + "/.thumbnails/pair2");
  const std::set<std::string> before = tree(home_);

  const std::vector<std::string> lines = {
      "~/.cache/thumbnails/*", "~/.thumbnails/*", "~/.cache/thumbnails/sub/b",  // inside another
      "~/.thumbnails/*",                                                       // twice
      "~/absent", "~", "~/../x", "",
  };
  Preview preview = previewCacheLocations(lines, home_);
  EXPECT_EQ(tree(home_), before);

  auto entries = byPath(preview);
  std::set<std::string> names;
  for (const auto& [name, entry] : entries) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{".cache/thumbnails/a", ".cache/thumbnails/sub",
                                          ".cache/thumbnails/link", ".cache/thumbnails/shared",
                                          ".cache/thumbnails/pair1", ".thumbnails/big",
                                          ".thumbnails/pair2"}));
  EXPECT_EQ(entries[".cache/thumbnails/a"].bytes, allocated(".cache/thumbnails/a"));
  EXPECT_EQ(entries[".cache/thumbnails/sub"].items, 2u);
  EXPECT_EQ(entries[".cache/thumbnails/sub"].bytes,
            allocated(".cache/thumbnails/sub") + allocated(".cache/thumbnails/sub/b"));
  EXPECT_TRUE(entries[".cache/thumbnails/sub"].folder);
  EXPECT_FALSE(entries[".cache/thumbnails/link"].folder);
  EXPECT_EQ(entries[".cache/thumbnails/sub"].relative, ".cache/thumbnails/sub");
  EXPECT_EQ(entries[".cache/thumbnails/shared"].bytes, 0u);
  // Both names of the pair go: the space counts once, where the last was met.
  EXPECT_EQ(entries[".cache/thumbnails/pair1"].bytes + entries[".thumbnails/pair2"].bytes,
            allocated(".cache/thumbnails/pair1"));
  // Items are what a real run counts: every file, link and folder, the rows
  // themselves and what is below them (sub holds b).
  EXPECT_EQ(preview.items, 8u);

  std::uint64_t expected = allocated(".cache/thumbnails/a") + allocated(".cache/thumbnails/sub") +
                           allocated(".cache/thumbnails/sub/b") +
                           allocated(".cache/thumbnails/link") + allocated(".thumbnails/big") +
                           allocated(".cache/thumbnails/pair1");
  EXPECT_EQ(preview.bytes, expected);
  EXPECT_GT(preview.bytes, 300000u);
}

TEST_F(PreviewTest, AnyDepthAndAnyNameAsOneRow) {
  // Deeper than any fixed budget of open folders: the removal's walk copes.
  std::string chain = ".cache/thumbnails/deep";
  std::string path = home_ + "/" + chain;
  testing::fs::create_directories(path);
  ASSERT_TRUE(vfhost::testing::makeChain(path, 5000, 0700)) << std::strerror(errno);
  file(".cache/thumbnails/fake\n  9.9 GiB  ~/row", 10);
  file(std::string(".cache/thumbnails/two\nlines"), 10);

  Preview preview = previewCacheLocations({"~/.cache/thumbnails/*"}, home_);
  auto entries = byPath(preview);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[".cache/thumbnails/deep"].items, 5001u);
  EXPECT_TRUE(entries.contains(".cache/thumbnails/two\nlines"));
  EXPECT_EQ(preview.items, 5004u);  // deep and its chain, fake and its row, two
}

TEST_F(PreviewTest, ReadsTheLinesAndTheWayAsTheWalkDoes) {
  // ~/.cache is a link of the user's to a folder of the user's, as people
  // make to put caches on another disk: followed, as the walk follows it.
  file("elsewhere/cache/thumbnails/a", 10);
  testing::fs::create_symlink(home_ + "/elsewhere/cache", home_ + "/.cache");
  unsetenv("XDG_CACHE_HOME");
  Preview preview = previewCacheLocations({"~/.cache/thumbnails/*", "%C/thumbnails/*"}, home_);
  auto entries = byPath(preview);
  ASSERT_EQ(entries.size(), 1u);  // both lines name the same entry
  EXPECT_TRUE(entries.contains(".cache/thumbnails/a"));
  EXPECT_EQ(entries[".cache/thumbnails/a"].relative, ".cache/thumbnails/a");
}

TEST_F(PreviewTest, NothingListedOrNoUsableHome) {
  file(".cache/thumbnails/a", 10);
  EXPECT_TRUE(previewCacheLocations({}, home_).entries.empty());
  EXPECT_TRUE(previewCacheLocations({"~/.cache/thumbnails/*"}, "").entries.empty());
  EXPECT_TRUE(previewCacheLocations({"~/.cache/thumbnails/*"}, "relative").entries.empty());
  EXPECT_TRUE(previewCacheLocations({"~/.cache/none/*", "~/.cache/thumbnails/a/*"}, home_)
                  .entries.empty());
}

// Another mount among or inside the entries stays, as in the removal, and
// so counts nothing.
TEST_F(PreviewTest, MountsAreNotCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  file(".cache/thumbnails/mnt/.keep", 0);
  file(".cache/thumbnails/f/bind/.keep", 0);
  file(".cache/thumbnails/f/x", 10);
  file("src/big", 500000);
  using vfhost::testing::runInPrivateMountNamespace;
  vfhost::testing::ChildOutcome out = runInPrivateMountNamespace([&](std::string&) {
    const std::string t = home_ + "/.cache/thumbnails";
    if (mount("tmpfs", (t + "/mnt").c_str(), "tmpfs", 0, nullptr) != 0 ||
        mount((home_ + "/src").c_str(), (t + "/f/bind").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return vfhost::testing::kChildSkip;
    }
    Preview preview = previewCacheLocations({"~/.cache/thumbnails/*"}, home_);
    if (preview.entries.size() != 1 || preview.entries[0].path != t + "/f") return 1;
    // Only f/x goes: f holds the bind mount, so it stays with it.
    struct stat x;
    if (lstat((t + "/f/x").c_str(), &x) != 0) return 3;
    if (preview.items != 1 || preview.bytes != static_cast<std::uint64_t>(x.st_blocks) * 512) return 2;
    return 0;
  });
  if (out.code == vfhost::testing::kChildSkip) GTEST_SKIP() << "no mounts in a private namespace here";
  EXPECT_EQ(out.code, 0);
}

// --- a listed folder swapped for a link while the dry run runs ---

// A thread keeps swapping the listed folder for a link (the user's, so
// followed) to a decoy holding the same names in larger files. Every row of
// one dry run must come from the folder that was listed: all small or all
// large. The dry run as it was, which opened each entry's folder again by
// its path to measure it, mixes the two (the positive control).
class PreviewSwapTest : public PreviewTest {
 protected:
  static constexpr int kFiles = 500;
  static constexpr int kTrials = 20;
  static constexpr int kSwaps = 20000;
  static constexpr std::size_t kSmall = 10, kLarge = 200000;
  static constexpr const char* kListed = ".cache/thumbnails";

  void SetUp() override {
    PreviewTest::SetUp();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "/f" + std::to_string(i);
      file(std::string(kListed) + name, kSmall);
      file("decoy/thumbnails" + name, kLarge);
    }
  }

  // The old way: list the folder, then reopen it by its path per entry.
  Preview previewReopeningPerEntry() const {
    Preview preview;
    const vfhost::UniqueFd homeFd(::open(home_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : vfhost::folderEntries(home_ + "/" + kListed)) {
      const vfhost::FolderOpen folder = vfhost::openFolderBeneath(homeFd.get(), kListed, home_);
      if (!folder.fd) continue;
      const vfhost::MeasureResult measured = vfhost::measureTreeAt(folder.fd.get(), name);
      if (measured.items == 0) continue;
      preview.entries.push_back({name, name, false, measured.items, measured.bytes});
    }
    return preview;
  }

  // Runs preview kTrials times against the swapping thread; true when one
  // of them mixed rows of both folders.
  template <class Run>
  bool anyMixed(Run preview) {
    const std::string listed = home_ + "/" + kListed;
    const std::string aside = listed + ".real";
    const std::string decoy = home_ + "/decoy/thumbnails";
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::jthread swapper([&] {
      while (!stop.load()) {
        if (::rename(listed.c_str(), aside.c_str()) != 0) break;
        const bool linked = ::symlink(decoy.c_str(), listed.c_str()) == 0;
        if (linked) ::unlink(listed.c_str());
        if (::rename(aside.c_str(), listed.c_str()) != 0 || !linked) break;
        ++swaps;
      }
    });
    // At least kTrials runs and kSwaps swaps during them, so that a loaded
    // machine, where the swapper seldom runs, still puts both to the test;
    // bounded in time all the same.
    bool mixed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int trial = 0; !mixed && (trial < kTrials || swaps.load() < kSwaps) &&
                        std::chrono::steady_clock::now() < deadline;
         ++trial) {
      const Preview result = preview();
      std::size_t large = 0;
      for (const PreviewEntry& entry : result.entries) large += entry.bytes >= kLarge;
      mixed = large != 0 && large != result.entries.size();
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0) << "the folder was never swapped";
    EXPECT_TRUE(testing::fs::is_directory(testing::fs::symlink_status(listed)));
    return mixed;
  }
};

TEST_F(PreviewSwapTest, ASwappedFolderIsMeasuredWhereItWasListed) {
  EXPECT_FALSE(anyMixed([&] { return previewCacheLocations({"~/.cache/thumbnails/*"}, home_); }));
  EXPECT_TRUE(anyMixed([&] { return previewReopeningPerEntry(); }))
      << "the control never mixed the folders: the swaps came too seldom";
}

}  // namespace
}  // namespace qazu
