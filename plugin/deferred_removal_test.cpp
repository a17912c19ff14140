#include "plugin/deferred_removal.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <thread>

#include "host/fs.h"
#include "host/places.h"
#include "plugin/cache_walk.h"
#include "plugin/qazu.h"
#include "plugin/test_home.h"

namespace qazu {
namespace {

using testing::TempHomeTest;

// --- tarpit ---

std::vector<std::pair<std::int32_t, unsigned>> pauses;
void recordPause(unsigned microseconds) { pauses.emplace_back(tarpitCount(), microseconds); }
void noPause(unsigned) {}

TEST(Tarpit, PausesAfterEveryHundredthItemAndAlwaysGoesOn) {
  pauses.clear();
  setTarpitSleeper(&recordPause);
  // The counter is process-wide and never reset: count from where it stands
  // (0 when this test runs alone, as ctest runs it).
  const std::int32_t base = tarpitCount();
  const std::int32_t firstPause = (base / 100 + 1) * 100;
  std::vector<std::pair<std::int32_t, unsigned>> expected;
  for (std::int32_t at = firstPause; at <= base + 301; at += 100) expected.emplace_back(at, 200'000u);
  for (int i = 0; i < 301; ++i) {
    ASSERT_EQ(tarpit(nullptr, nullptr, nullptr), 0);
    int count = tarpitCount();
    bool paused = !pauses.empty() && pauses.back().first == count;
    EXPECT_EQ(paused, count % 100 == 0) << "call " << count;
  }
  EXPECT_EQ(pauses, expected);
  if (base == 0) {
    EXPECT_EQ(pauses.size(), 3u);
    EXPECT_EQ(pauses.front().first, 100);
  }
  setTarpitSleeper(nullptr);
}

// --- where the holding folder lies ---

class StartupPathTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    varTmp_ = root_ + "/var/tmp";
    testing::fs::create_directories(varTmp_);
    userFolder_ = varTmp_ + "/ambrel-" + std::to_string(geteuid());
  }
  std::string takeExported() {
    char* text = _cleanupAtStartupPath();
    EXPECT_NE(text, nullptr);
    std::string path = text ? text : "";
    std::free(text);
    return path;
  }
  std::string varTmp_, userFolder_;
};

TEST_F(StartupPathTest, SiblingOfThePerUserFolder) {
  char answer[1024];
  ASSERT_GT(vfhost::userConfstr(vfhost::kConfstrPerUserFolder, answer, sizeof answer), 0u);
  ASSERT_EQ(std::string(answer), userFolder_ + "/0/");  // ends in "/"
  EXPECT_EQ(cleanupAtStartupPath(), userFolder_ + "/Cleanup At Startup");
  EXPECT_EQ(takeExported(), userFolder_ + "/Cleanup At Startup");
  EXPECT_EQ(holdingFolderPath(), userFolder_ + "/Cleanup At Startup/Caches");
}

TEST_F(StartupPathTest, WithoutAnAnswerTheTemporaryFolderUnchanged) {
  testing::fs::remove(varTmp_);
  std::ofstream(varTmp_) << "not a folder";  // the per-user folder cannot be made
  char answer[1024];
  ASSERT_EQ(vfhost::userConfstr(vfhost::kConfstrPerUserFolder, answer, sizeof answer), 0u);
  EXPECT_EQ(cleanupAtStartupPath(), tmp_);
  EXPECT_EQ(takeExported(), tmp_);
  EXPECT_EQ(holdingFolderPath(), tmp_ + "/Caches");
}

TEST_F(StartupPathTest, UntrustedPerUserFolderFallsBackToAPrivateTemporaryFolder) {
  // $TMPDIR is open to all, so the fallback has to be a private one of ours.
  ASSERT_EQ(chmod(tmp_.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(userFolder_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((userFolder_ + "/0").c_str(), 0777), 0);
  ASSERT_EQ(chmod((userFolder_ + "/0").c_str(), 0777), 0);
  std::string path = cleanupAtStartupPath();
  EXPECT_EQ(path, userFolder_ + "/T");
  EXPECT_TRUE(vfhost::isTrustedPrivateFolder(path)) << path;
  EXPECT_EQ(holdingFolderPath(), userFolder_ + "/T/Caches");
}

TEST_F(StartupPathTest, NoPrivateFolderAtAllGivesNoHoldingFolder) {
  ASSERT_EQ(chmod(tmp_.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(userFolder_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(userFolder_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((userFolder_ + "/0").c_str(), 0700), 0);
  EXPECT_EQ(cleanupAtStartupPath(), "");
  EXPECT_EQ(takeExported(), "");
  HoldingFolder none = prepareHoldingFolder();
  EXPECT_EQ(none.path, "");
  EXPECT_FALSE(none.usable());
  EXPECT_EQ(tree(userFolder_), std::set<std::string>{"0"});
}

TEST_F(StartupPathTest, AnswerLongerThanTheBufferIsNoAnswer) {
  // A system root so deep that the per-user folder's path passes 1024 bytes.
  std::string deep = root_;
  while (deep.size() < 1100) deep += "/" + std::string(200, 'r');
  testing::fs::create_directories(deep + "/var/tmp");
  vfhost::setSystemRoot(deep);
  char answer[1024];
  ASSERT_GT(vfhost::userConfstr(vfhost::kConfstrPerUserFolder, answer, sizeof answer), 1024u);
  EXPECT_EQ(cleanupAtStartupPath(), tmp_);
}

// --- the background removal ---

class DeferredRemovalTest : public StartupPathTest {
 protected:
  void SetUp() override {
    StartupPathTest::SetUp();
    setTarpitSleeper(&noPause);
  }
  void TearDown() override {
    setTarpitSleeper(nullptr);
    StartupPathTest::TearDown();
  }
  // Waits for the background line that follows the signal.
  static bool eventually(testing::LogCapture& log, const std::string& line) {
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
  WalkResult result = walkCacheLocations({"~/none", "~/nothing/*", ""}, true, prepared);

  auto done = std::make_shared<vfhost::dispatch::Signal>();
  startDeferredRemoval(prepared, result.inPlace, done);
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(testing::fs::exists(testing::fs::symlink_status(holding)));
  EXPECT_TRUE(testing::fs::is_directory(userFolder_ + "/Cleanup At Startup"));
  ASSERT_TRUE(eventually(log, "Deferred cache cleanup complete: " + holding));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Deferred item: " + home_ + "/none",
                                                   "Deferred cache cleanup complete: " + holding}));
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, 118);
}

TEST_F(DeferredRemovalTest, MovedItemsAreRemovedThroughTarpit) {
  make(home_, "f:.cache/a/x");
  make(home_, "f:.cache/a/y/z");
  make(home_, "l:.cache/a/link>../../keep");
  make(home_, "f:keep/k");
  HoldingFolder prepared = prepareHoldingFolder();
  std::string holding = prepared.path;
  WalkResult result = walkCacheLocations({"~/.cache/a/*"}, true, prepared);
  EXPECT_EQ(tree(holding), (std::set<std::string>{"x", "y", "y/z", "link"}));

  const std::int32_t before = tarpitCount();
  auto done = std::make_shared<vfhost::dispatch::Signal>();
  startDeferredRemoval(prepared, result.inPlace, done);
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(testing::fs::exists(testing::fs::symlink_status(holding)));
  EXPECT_EQ(tarpitCount() - before, 5);  // x, z, y, link and the holding folder
  EXPECT_EQ(tree(home_), (std::set<std::string>{".cache", ".cache/a", "keep", "keep/k"}));
}

// A home folder on another file system than the holding folder: every move
// fails with EXDEV and the background removal removes the items in place.
TEST_F(DeferredRemovalTest, ItemsOnAnotherFileSystemAreRemovedInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs home needs root";
  HoldingFolder prepared = prepareHoldingFolder();
  std::string holding = prepared.path;
  ASSERT_TRUE(prepared.usable());
  using vfhost::testing::runInPrivateMountNamespace;
  vfhost::testing::ChildOutcome out = runInPrivateMountNamespace([&](std::string& message) {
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
    if (left != std::set<std::string>{home_ + "/.cache/a/x", home_ + "/.cache/a/y", home_ + "/item"}) {
      return fail(1, "the failed moves were not all recorded");
    }
    const std::int32_t before = tarpitCount();
    removeHeldItems(prepared, result.inPlace);
    if (tree(home_) != std::set<std::string>{".cache", ".cache/a", ".cache/a/Nimbrel", "keep"}) {
      return fail(2, "items left in place");
    }
    if (tarpitCount() - before != 5) return fail(3, "not every removal went through tarpit");
    if (testing::fs::exists(holding)) return fail(4, "holding folder left");
    return 0;
  });
  if (out.code == vfhost::testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// --- the module ---

TEST(Module, ExportsTheTwoFunctionsAndNothingOfTheCleanup) {
  std::string path = std::string(VF_BINARY_DIR) + "/root" + std::string(kBundlePath) + "/Qazu.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto exportedTarpit = reinterpret_cast<int (*)(void*, const char*, void*)>(dlsym(module, "tarpit"));
  auto exportedPath = reinterpret_cast<char* (*)()>(dlsym(module, "_cleanupAtStartupPath"));
  ASSERT_NE(exportedTarpit, nullptr);
  ASSERT_NE(exportedPath, nullptr);
  EXPECT_EQ(dlsym(module, "_ZN4qazu20cleanupAtStartupPathB5cxx11Ev"), nullptr);
  EXPECT_EQ(dlsym(module, "_ZN4qazu15setTarpitSleeperEPFvjE"), nullptr);
  EXPECT_TRUE(testing::fs::exists(testing::fs::path(path).parent_path() /
                                  "Resources/userCacheLocations.txt"));
  dlclose(module);
}

}  // namespace
}  // namespace qazu
