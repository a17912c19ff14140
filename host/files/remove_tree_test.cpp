// SPDX-License-Identifier: MIT
#include "host/files/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/files/fs.h"
#include "host/files/parallel_removal.h"
#include "host/files/share_dealing.h"
#include "host/base/test_dir.h"

namespace {

using ::testing::UnorderedElementsAreArray;
using vfhost::removeTree;
using vfhost::RemoveOptions;
using vfhost::RemoveResult;
using vfhost::testing::ChildOutcome;
using vfhost::testing::kChildSkip;
using vfhost::testing::openFolder;
using vfhost::testing::runInChild;
using vfhost::testing::runInPrivateMountNamespace;
using vfhost::testing::TestDir;

bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

void writeFile(const std::string& p) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
}

void makeFolder(const std::string& p) {
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p << ": " << std::strerror(errno);
}

void makeLink(const std::string& target, const std::string& p) {
  ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p << ": " << std::strerror(errno);
}

std::uint64_t allocatedBytes(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

struct Recorder {
  std::vector<std::string> paths;
  std::size_t stopAfter = 0;  // 0: never
  const void* expectedState = nullptr;
  bool stateSeen = true;
};

int record(void* state, const char* path, void* context) {
  auto* r = static_cast<Recorder*>(context);
  r->paths.emplace_back(path);
  if (state != r->expectedState) r->stateSeen = false;
  return r->stopAfter != 0 && r->paths.size() >= r->stopAfter ? 1 : 0;
}

RemoveResult removeRecorded(const std::string& path, Recorder& rec) {
  RemoveOptions options;
  options.callback = record;
  options.context = &rec;
  rec.expectedState = &options;
  return removeTree(path, options);
}

// The same removal split across a pool of threads.
RemoveResult removeSplit(const std::string& path, unsigned threads, const RemoveOptions& options = {}) {
  const std::size_t slash = path.rfind('/');
  auto parent = std::make_shared<vfhost::UniqueFd>(
      open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  vfhost::ParallelRemoval removal(threads, options);
  removal.submit(parent, path.substr(slash + 1), path);
  return removal.drain();
}

// ---------------------------------------------------------------------------

struct BasicCase {
  const char* name;
  std::function<void(const std::string& base)> build;
  std::string target;                 // relative to the base
  std::vector<std::string> removed;   // paths the callback reports, relative
  std::vector<std::string> survivors; // must still exist afterwards
};

std::vector<BasicCase> basicCases() {
  return {
      {"File", [](const std::string& b) { writeFile(b + "/t"); }, "t", {"t"}, {}},
      {"LinkToFile",
       [](const std::string& b) {
         writeFile(b + "/target");
         makeLink(b + "/target", b + "/t");
       },
       "t", {"t"}, {"target"}},
      {"DanglingLink", [](const std::string& b) { makeLink("nowhere", b + "/t"); }, "t", {"t"}, {}},
      {"LinkToFolderWithSlash",
       [](const std::string& b) {
         makeFolder(b + "/dir");
         writeFile(b + "/dir/keep");
         makeLink(b + "/dir", b + "/t");
       },
       "t/", {"t"}, {"dir", "dir/keep"}},
      {"EmptyFolder", [](const std::string& b) { makeFolder(b + "/t"); }, "t", {"t"}, {}},
      {"FolderWithHiddenAndSpecial",
       [](const std::string& b) {
         makeFolder(b + "/t");
         writeFile(b + "/t/.hidden");
         writeFile(b + "/t/plain");
         makeFolder(b + "/t/.dot");
         writeFile(b + "/t/.dot/..x");
         ASSERT_EQ(mkfifo((b + "/t/fifo").c_str(), 0600), 0);
       },
       "t", {"t/.hidden", "t/plain", "t/.dot/..x", "t/.dot", "t/fifo", "t"}, {}},
      {"NestedWithSlash",
       [](const std::string& b) {
         makeFolder(b + "/t");
         makeFolder(b + "/t/a");
         makeFolder(b + "/t/a/b");
         makeFolder(b + "/t/a/b/c");
         writeFile(b + "/t/a/b/c/f");
         makeFolder(b + "/t/e");
       },
       "t//", {"t/a/b/c/f", "t/a/b/c", "t/a/b", "t/a", "t/e", "t"}, {}},
      {"LinksToOutsideInside",
       [](const std::string& b) {
         makeFolder(b + "/outside");
         writeFile(b + "/outside/keep");
         makeFolder(b + "/t");
         writeFile(b + "/t/f");
         makeLink(b + "/outside", b + "/t/abs");
         makeLink("../outside", b + "/t/rel");
         makeLink(b + "/outside/keep", b + "/t/file");
       },
       "t", {"t/f", "t/abs", "t/rel", "t/file", "t"}, {"outside", "outside/keep"}},
      {"Missing", [](const std::string&) {}, "t", {}, {}},
      {"MissingParent", [](const std::string&) {}, "no/such/t", {}, {}},
      {"ParentIsFile", [](const std::string& b) { writeFile(b + "/f"); }, "f/t", {}, {"f"}},
  };
}

void PrintTo(const BasicCase& c, std::ostream* os) { *os << c.name; }

class RemoveTreeBasic : public ::testing::TestWithParam<BasicCase> {};

TEST_P(RemoveTreeBasic, RemovesWhatItShouldAndReportsEachItem) {
  const BasicCase& c = GetParam();
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  c.build(base.path());
  if (::testing::Test::HasFatalFailure()) return;

  // What the measuring walk finds is what the removal then takes.
  std::string target = base / c.target;
  while (target.back() == '/') target.pop_back();
  const std::size_t slash = target.rfind('/');
  std::uint64_t allocated = 0;
  for (const std::string& rel : c.removed) allocated += allocatedBytes(base / rel);
  vfhost::MeasureResult m;
  if (int parent = open(target.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      parent >= 0) {
    m = vfhost::measureTreeAt(parent, target.substr(slash + 1));
    close(parent);
  }
  EXPECT_EQ(m.items, c.removed.size());
  EXPECT_EQ(m.bytes, allocated);

  Recorder rec;
  RemoveResult r = removeRecorded(base / c.target, rec);
  EXPECT_EQ(r.bytesFreed, allocated);
  EXPECT_EQ(r.firstError, 0);

  // Reported paths are full paths, the top's without trailing slashes.
  std::vector<std::string> expected;
  for (const std::string& rel : c.removed) expected.push_back(base / rel);
  EXPECT_THAT(rec.paths, UnorderedElementsAreArray(expected));
  EXPECT_EQ(r.removed, c.removed.size());
  EXPECT_EQ(r.failed, 0u);
  EXPECT_FALSE(r.stopped);
  EXPECT_TRUE(rec.stateSeen) << "the callback's state is the removal's options";
  for (const std::string& rel : c.removed) EXPECT_FALSE(exists(base / rel)) << rel;
  for (const std::string& rel : c.survivors) EXPECT_TRUE(exists(base / rel)) << rel;
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveTreeBasic, ::testing::ValuesIn(basicCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RemoveTree, RefusesRootAndDotNames) {
  TestDir base;
  makeFolder(base / "d");
  writeFile(base / "d/keep");
  for (const std::string& p : {std::string("/"), base / "d/.", base / "d/sub/..", base / "d/./"}) {
    RemoveResult r = removeTree(p);
    EXPECT_EQ(r.removed, 0u) << p;
    EXPECT_EQ(r.failed, 1u) << p;
  }
  EXPECT_TRUE(exists(base / "d/keep"));
}

TEST(RemoveTreeAt, RemovesTheEntryOfTheOpenFolderEvenAfterItsPathMoved) {
  TestDir base;
  makeFolder(base / "p");
  makeFolder(base / "p/e");
  writeFile(base / "p/e/f");
  makeFolder(base / "other");
  makeFolder(base / "other/e");
  writeFile(base / "other/e/f");
  int dirFd = open((base / "p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  // The path now leads elsewhere; the descriptor still names the old folder.
  ASSERT_EQ(rename((base / "p").c_str(), (base / "moved").c_str()), 0);
  makeLink(base / "other", base / "p");

  Recorder rec;
  RemoveOptions options;
  options.callback = [](void*, const char* path, void* context) {
    static_cast<Recorder*>(context)->paths.emplace_back(path);
    return 0;
  };
  options.context = &rec;
  RemoveResult r = vfhost::removeTreeAt(dirFd, "e", "shown/e", options);
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.removed, 2u);
  EXPECT_THAT(rec.paths, UnorderedElementsAreArray({"shown/e/f", "shown/e"}));
  EXPECT_FALSE(exists(base / "moved/e"));
  EXPECT_TRUE(exists(base / "other/e/f"));
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(vfhost::removeTreeAt(dirFd, bad, bad).failed, 1u) << bad;
  }
  EXPECT_GE(fcntl(dirFd, F_GETFD), 0) << "the caller's descriptor stays open";
  close(dirFd);
}

TEST(RemoveTree, StopsWhenTheCallbackAnswersNonZero) {
  TestDir base;
  makeFolder(base / "t");
  for (int i = 0; i < 10; ++i) writeFile(base / ("t/f" + std::to_string(i)));
  makeFolder(base / "t/sub");
  writeFile(base / "t/sub/g");

  Recorder rec;
  rec.stopAfter = 3;
  RemoveResult r = removeRecorded(base / "t", rec);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.complete());
  EXPECT_EQ(r.removed, 3u);
  EXPECT_EQ(rec.paths.size(), 3u);
  for (const std::string& p : rec.paths) EXPECT_FALSE(exists(p)) << p;
  std::size_t left = 0;
  for (int i = 0; i < 10; ++i) left += exists(base / ("t/f" + std::to_string(i)));
  left += exists(base / "t/sub/g");
  EXPECT_EQ(left, 11u - 3u);

  // Without a callback the same kind of tree goes entirely.
  RemoveResult rest = removeTree(base / "t");
  EXPECT_TRUE(rest.complete());
  EXPECT_EQ(rest.removed, 11u - 3u + 2u);
  EXPECT_FALSE(exists(base / "t"));
}

// ---------------------------------------------------------------------------
// A folder swapped for a link to an outside folder while the walk runs.

constexpr int kRaceFiles = 2000;

// What a removal must not do: decide by path, then act by path.
void naivePathRemove(const std::string& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(p.c_str());
    return;
  }
  std::vector<std::string> names;
  if (DIR* d = opendir(p.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    closedir(d);
  }
  for (const std::string& n : names) naivePathRemove(p + "/" + n);
  rmdir(p.c_str());
}

// base/outside holds f0..fN and base/swap leads to it. Each trial fills
// base/tree/sub with the same names and trades tree/sub and swap without pause
// while the removal runs, then answers how many outside files were lost (and
// puts them back for the next trial).
class SwapRace {
 public:
  explicit SwapRace(std::string base)
      : tree_(base + "/tree"), sub_(tree_ + "/sub"), outside_(base + "/outside"),
        swap_(base + "/swap") {
    mkdir(outside_.c_str(), 0755);
    for (int i = 0; i < kRaceFiles; ++i) close(creat(file(outside_, i).c_str(), 0644));
  }

  int trial(const std::function<void(const std::string&)>& remove) {
    if (!exists(swap_)) symlink(outside_.c_str(), swap_.c_str());
    mkdir(tree_.c_str(), 0755);
    mkdir(sub_.c_str(), 0755);
    for (int i = 0; i < kRaceFiles; ++i) close(creat(file(sub_, i).c_str(), 0644));

    std::atomic<long> swaps{0};
    {
      std::jthread swapper([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (renameat2(AT_FDCWD, sub_.c_str(), AT_FDCWD, swap_.c_str(), RENAME_EXCHANGE) == 0) {
            swaps.fetch_add(1, std::memory_order_relaxed);
          } else {
            std::this_thread::yield();
          }
        }
      });
      // A head start, so that the swapping is in full swing when the walk begins.
      while (swaps.load(std::memory_order_relaxed) < 200) std::this_thread::yield();
      remove(tree_);
    }

    int lost = 0;
    for (int i = 0; i < kRaceFiles; ++i) {
      if (!exists(file(outside_, i))) {
        ++lost;
        close(creat(file(outside_, i).c_str(), 0644));
      }
    }
    // The swapped folder may have ended up at swap's place.
    struct stat st;
    if (lstat(swap_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) (void)removeTree(swap_);
    (void)removeTree(tree_);
    return lost;
  }

 private:
  static std::string file(const std::string& folder, int i) {
    return folder + "/f" + std::to_string(i);
  }
  std::string tree_, sub_, outside_, swap_;
};

TEST(RemoveTreeRace, NeverFollowsAFolderSwappedForALink) {
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  SwapRace race(base.path());

  // Positive control: the fixture must be able to make a path-based walk lose
  // outside files, or it proves nothing about the real one.
  int naiveLosses = 0;
  for (int trial = 0; trial < 45 && naiveLosses == 0; ++trial) {
    naiveLosses += race.trial(naivePathRemove);
  }
  ASSERT_GT(naiveLosses, 0) << "the race fixture never made the path-based walk fail";

  for (int trial = 0; trial < 20; ++trial) {
    const int lost = race.trial([](const std::string& p) { (void)removeTree(p); });
    ASSERT_EQ(lost, 0) << "trial " << trial << " lost outside files";
  }
  for (int trial = 0; trial < 20; ++trial) {
    const int lost = race.trial([](const std::string& p) { (void)removeSplit(p, 4); });
    ASSERT_EQ(lost, 0) << "split across threads, trial " << trial << " lost outside files";
  }
}

// ---------------------------------------------------------------------------
// Depth beyond the open-file limit.

// Builds top/d/d/.../d (depth folders below top) with a file at the
// bottom.
bool buildChain(const std::string& top, int depth, std::string& message) {
  if (mkdir(top.c_str(), 0755) != 0 || !vfhost::testing::makeChain(top, depth, 0755, static_cast<uid_t>(-1), "bottom")) {
    message = "cannot build the chain: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

struct DepthCase {
  const char* name;
  int freeDescriptors;  // 0: just the limit of 1024
  unsigned threads;     // 0: removeTree on this thread; else split across a pool
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class RemoveTreeDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(RemoveTreeDepth, RemovesAChainDeeperThanTheOpenFileLimit) {
  constexpr int kDepth = 3000;
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  const std::string top = base / "chain";
  const int freeDescriptors = GetParam().freeDescriptors;

  ChildOutcome out = runInChild([&](std::string& message) {
    struct rlimit rl = {1024, 1024};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      message = "setrlimit failed";
      return 1;
    }
    if (!buildChain(top, kDepth, message)) return 1;
    const int baseFd = open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (freeDescriptors > 0) {
      // Use up the descriptors but a few, so that the walk runs into EMFILE.
      std::vector<int> hog;
      for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
      for (int i = 0; i < freeDescriptors && !hog.empty(); ++i) {
        close(hog.back());
        hog.pop_back();
      }
    }
    const vfhost::MeasureResult m = vfhost::measureTreeAt(baseFd, "chain");
    if (m.items != kDepth + 2u) {
      message = "measured " + std::to_string(m.items) + " items";
      return 1;
    }
    Recorder rec;
    const unsigned threads = GetParam().threads;
    RemoveResult r = threads == 0 ? removeRecorded(top, rec) : removeSplit(top, threads);
    if (r.removed != kDepth + 2u || r.failed != 0 || exists(top)) {
      message = "removed " + std::to_string(r.removed) + ", failed " + std::to_string(r.failed) +
                (exists(top) ? ", top still there" : "");
      return 1;
    }
    if (threads != 0) return 0;
    if (rec.paths.size() != kDepth + 2u || rec.paths.back() != top ||
        rec.paths.front().size() != top.size() + 2 * kDepth + std::strlen("/bottom")) {
      message = "unexpected reported paths";
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(out.code, 0) << out.message;
}

INSTANTIATE_TEST_SUITE_P(Limits, RemoveTreeDepth,
                         ::testing::Values(DepthCase{"Limit1024", 0, 0},
                                           DepthCase{"FourDescriptorsLeft", 4, 0},
                                           DepthCase{"Limit1024Split", 0, 4},
                                           DepthCase{"Limit1024SplitAlone", 0, 1}),
                         [](const auto& row) { return std::string(row.param.name); });

// Three chains of 300 folders side by side under one entry, so that a pool's
// threads would each hold a chain at once, removed under a tight open-file
// limit: on this thread, alone in a pool, and in a pool of 4, which must
// start no more threads than the free descriptors serve. 908 items.
constexpr int kTightDepth = 300;
constexpr int kTightChains = 3;
constexpr std::uint64_t kTightItems = 2 + kTightChains * (kTightDepth + 2u);

bool buildChains(const std::string& top, std::string& message) {
  if (mkdir(top.c_str(), 0755) != 0) {
    message = "mkdir top";
    return false;
  }
  close(creat((top + "/f").c_str(), 0644));
  for (int c = 0; c < kTightChains; ++c) {
    if (!buildChain(top + "/k" + std::to_string(c), kTightDepth, message)) return false;
  }
  return true;
}

// The sanitizers' runtime tests whether memory can be read through a pipe
// of its own: with the process's last descriptors taken it cannot make one,
// takes good objects for bad and ends the child.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kNoDescriptorLeftWorks = false;
#else
constexpr bool kNoDescriptorLeftWorks = true;
#endif

struct TightCase {
  int limit;
  unsigned threads;  // 0: removeTree on this thread; else split across a pool
};

void PrintTo(const TightCase& c, std::ostream* os) { *os << "limit " << c.limit << ", threads " << c.threads; }

class RemoveTreeTightLimit : public ::testing::TestWithParam<TightCase> {};

TEST_P(RemoveTreeTightLimit, RemovesDeepChainsAsFewDescriptorsAllow) {
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  const std::string top = base / "chains";
  ChildOutcome out = runInChild([&](std::string& message) {
    if (!buildChains(top, message)) return 1;
    struct rlimit rl = {static_cast<rlim_t>(GetParam().limit), 1024};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      message = "setrlimit failed";
      return 1;
    }
    const vfhost::UniqueFd baseFd(open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const vfhost::MeasureResult m = vfhost::measureTreeAt(baseFd.get(), "chains");
    if (m.items != kTightItems) message += "measured " + std::to_string(m.items) + " items; ";
    const unsigned threads = GetParam().threads;
    const RemoveResult r = threads == 0 ? removeTree(top) : removeSplit(top, threads);
    if (r.removed != kTightItems || r.failed != 0 || exists(top)) {
      message += "removed " + std::to_string(r.removed) + ", failed " + std::to_string(r.failed) +
                 " (" + std::strerror(r.firstError) + ")" + (exists(top) ? ", top still there" : "");
    }
    return message.empty() ? 0 : 1;
  });
  EXPECT_EQ(out.code, 0) << out.message;
}

std::vector<TightCase> tightCases() {
  std::vector<TightCase> cases;
  for (int limit = 12; limit <= 20; ++limit) {
    for (unsigned threads : {0u, 1u, 4u}) cases.push_back({limit, threads});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, RemoveTreeTightLimit, ::testing::ValuesIn(tightCases()),
                         [](const auto& row) {
                           return "Limit" + std::to_string(row.param.limit) +
                                  (row.param.threads == 0 ? std::string("Walk")
                                                          : "Threads" + std::to_string(row.param.threads));
                         });

// The limit's last free descriptors taken by the process: two are enough
// for the chains (the folder read and the one opened next; the pool then
// walks each entry on one thread, giving up the entry's own folder too).
// With fewer, what stays is counted as failed, never left in silence, and a
// file beside the chains, which needs no descriptor, goes all the same.
TEST(RemoveTreeTightLimit, TwoFreeDescriptorsAreEnoughAndFewerAreCounted) {
  if (!kNoDescriptorLeftWorks) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  const std::string top = base / "chains", lone = base / "lone";
  for (int left = 0; left <= 3; ++left) {
    for (unsigned threads : {0u, 4u}) {
      ChildOutcome out = runInChild([&](std::string& message) {
        if (!buildChains(top, message) || !vfhost::testing::writeFile(lone, "x")) return 1;
        struct rlimit rl = {32, 1024};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
          message = std::string("setrlimit: ") + std::strerror(errno);
          return 1;
        }
        // The parent, opened before the others are taken up.
        auto parent = std::make_shared<vfhost::UniqueFd>(open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::vector<int> hog;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
        for (int i = 0; i < left && !hog.empty(); ++i) {
          close(hog.back());
          hog.pop_back();
        }
        RemoveResult r;
        if (threads == 0) {
          r = vfhost::removeTreeAt(parent->get(), "lone", lone);
          r += vfhost::removeTreeAt(parent->get(), "chains", top);
        } else {
          vfhost::ParallelRemoval removal(threads);
          removal.submit(parent, "lone", lone);
          removal.submit(parent, "chains", top);
          r = removal.drain();
        }
        for (int fd : hog) close(fd);
        if (exists(lone)) message += "the file stayed; ";
        if (left >= 2 && (exists(top) || !r.complete())) {
          message += "failed " + std::to_string(r.failed) + " (" + std::strerror(r.firstError) + "); ";
        }
        if (exists(top) && (r.failed == 0 || r.firstError == 0)) {
          message += "left the tree with " + std::to_string(r.removed) + " removed and no failure counted; ";
        }
        if (!exists(top) && !r.complete()) message += "gone, yet failures were counted; ";
        if (exists(top)) (void)removeTree(top);  // for the next round
        return message.empty() ? 0 : 1;
      });
      EXPECT_EQ(out.code, 0) << left << " left, " << threads << " threads: " << out.message;
    }
  }
}

// Another thread holding the last descriptor for a moment (a log line's
// socket) does not fail the walk: it waits for it to come back. The control
// keeps it: the walk then fails there and says so.
TEST(RemoveTreeTightLimit, WaitsForADescriptorAnotherThreadHoldsAMoment) {
  if (!kNoDescriptorLeftWorks) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  const std::string top = base / "chains";
  for (bool comesBack : {false, true}) {
    ChildOutcome out = runInChild([&](std::string& message) {
      if (!buildChains(top, message)) return 1;
      struct rlimit rl = {32, 1024};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        message = std::string("setrlimit: ") + std::strerror(errno);
        return 1;
      }
      const vfhost::UniqueFd baseFd(open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      std::vector<int> hog;
      for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
      // One left: the walk opens the top, and the next level has to wait.
      close(hog.back());
      hog.pop_back();
      std::thread giver;
      if (comesBack) {
        giver = std::thread([fd = hog.back()] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          close(fd);
        });
        hog.pop_back();
      }
      const RemoveResult r = vfhost::removeTreeAt(baseFd.get(), "chains", top);
      if (giver.joinable()) giver.join();
      for (int fd : hog) close(fd);
      if (comesBack && (!r.complete() || exists(top))) {
        message = "failed " + std::to_string(r.failed) + " (" + std::strerror(r.firstError) + ")";
      }
      if (!comesBack && (r.failed == 0 || r.firstError != EMFILE || !exists(top))) {
        message = "the control did not fail for want of a descriptor";
      }
      if (exists(top)) (void)removeTree(top);
      return message.empty() ? 0 : 1;
    });
    EXPECT_EQ(out.code, 0) << (comesBack ? "given back: " : "control: ") << out.message;
  }
}

// A folder whose descriptor was given up is reached again through ".." from
// its child; when the child was moved away meanwhile, ".." is somewhere else
// and the walk must stop there instead of removing by name in the wrong place.
TEST(RemoveTreeDepthMoved, StopsWhenTheClimbBackLandsElsewhere) {
  constexpr int kDepth = 300;
  constexpr int kMovedLevel = 100;  // far above the descriptors kept open
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  const std::string top = base / "chain", other = base / "other";

  ChildOutcome out = runInChild([&](std::string& message) {
    struct rlimit rl = {1024, 1024};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0 || !buildChain(top, kDepth, message) ||
        mkdir(other.c_str(), 0755) != 0 || mkdir((other + "/d").c_str(), 0755) != 0) {
      message += " set-up failed";
      return 1;
    }
    std::string moved = top;
    for (int i = 0; i < kMovedLevel; ++i) moved += "/d";
    struct Mover {
      std::string from, to;
      bool done = false;
    } mover{moved, other + "/moved"};
    RemoveOptions options;
    options.context = &mover;
    options.callback = [](void*, const char*, void* context) {
      auto* m = static_cast<Mover*>(context);
      if (!m->done) m->done = rename(m->from.c_str(), m->to.c_str()) == 0;
      return 0;
    };
    RemoveResult r = removeTree(top, options);
    if (!mover.done) message += "the move failed; ";
    // The bottom file and the folders below the moved one went; the moved
    // folder and every ancestor are reported as failed.
    if (r.removed != kDepth - kMovedLevel + 1u) message += "removed " + std::to_string(r.removed) + "; ";
    if (r.failed != kMovedLevel + 1u) message += "failed " + std::to_string(r.failed) + "; ";
    if (!exists(other + "/d")) message += "removed a folder outside the tree; ";
    if (!exists(other + "/moved") || !exists(top + "/d")) message += "unexpected removal; ";
    return message.empty() ? 0 : 1;
  });
  EXPECT_EQ(out.code, 0) << out.message;
}

// ---------------------------------------------------------------------------
// Mount points inside the tree, in a private mount namespace of a child.

TEST(RemoveTreeMounts, LeavesMountPointsAndTheirContents) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  const std::string b = base.path();

  ChildOutcome out = runInPrivateMountNamespace([&](std::string& message) {
    auto fail = [&](const std::string& what) {
      message += what + "\n";
      return 1;
    };
    for (const char* d : {"/tree", "/tree/a", "/tree/b", "/tree/b/c", "/tree/tmp", "/tree/b/bind",
                          "/src", "/src/sub"}) {
      if (mkdir((b + d).c_str(), 0755) != 0) return fail(std::string("mkdir ") + d);
    }
    for (const char* f : {"/tree/a/f", "/tree/a/fm", "/tree/b/c/g", "/src/y", "/src/sub/z"}) {
      close(creat((b + f).c_str(), 0644));
    }
    if (mount("none", (b + "/tree/tmp").c_str(), "tmpfs", 0, nullptr) != 0) return fail("tmpfs");
    if (mkdir((b + "/tree/tmp/inner").c_str(), 0755) != 0) return fail("mkdir inner");
    close(creat((b + "/tree/tmp/inner/x").c_str(), 0644));
    if (mount((b + "/src").c_str(), (b + "/tree/b/bind").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return fail("bind mount");
    }
    // A file mounted over a file: it stays, and so does the folder holding it.
    if (mount((b + "/src/y").c_str(), (b + "/tree/a/fm").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return fail("file bind mount");
    }
    struct stat treeSt, bindSt;
    if (stat((b + "/tree").c_str(), &treeSt) != 0 || stat((b + "/tree/b/bind").c_str(), &bindSt) != 0 ||
        treeSt.st_dev != bindSt.st_dev) {
      return fail("the bind mount should share the device number");
    }

    // The top itself a mount point: left alone entirely.
    RemoveResult atTop = vfhost::removeTree(b + "/tree/tmp");
    if (atTop.removed != 0 || atTop.failed != 1) fail("mount point as the top was not refused");

    const int baseFd = open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const vfhost::MeasureResult m = vfhost::measureTreeAt(baseFd, "tree");
    close(baseFd);
    if (m.items != 3 || m.keptMounts != 3) {
      fail("measured " + std::to_string(m.items) + " items, " + std::to_string(m.keptMounts) +
           " mounts");
    }

    RemoveResult r = vfhost::removeTree(b + "/tree");
    // Removed: a/f, b/c/g, b/c. Failed: the three mount points, then a, b
    // and tree, which are not empty.
    if (r.removed != 3) fail("removed " + std::to_string(r.removed));
    if (r.failed != 6) fail("failed " + std::to_string(r.failed));
    for (const char* p : {"/tree/tmp/inner/x", "/tree/b/bind/y", "/tree/b/bind/sub/z", "/tree/a/fm",
                          "/src/y", "/src/sub/z"}) {
      if (!exists(b + p)) fail(std::string("lost ") + p);
    }
    for (const char* p : {"/tree/a/f", "/tree/b/c"}) {
      if (exists(b + p)) fail(std::string("left ") + p);
    }

    // Split across threads: the same.
    mkdir((b + "/tree/b/c").c_str(), 0755);
    for (const char* f : {"/tree/a/f", "/tree/b/c/g"}) close(creat((b + f).c_str(), 0644));
    RemoveResult split = removeSplit(b + "/tree", 4);
    if (split.removed != 3 || split.failed != 6) {
      fail("split: removed " + std::to_string(split.removed) + ", failed " +
           std::to_string(split.failed));
    }
    for (const char* p : {"/tree/tmp/inner/x", "/tree/b/bind/y", "/tree/b/bind/sub/z"}) {
      if (!exists(b + p)) fail(std::string("split: lost ") + p);
    }
    return message.empty() ? 0 : 1;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// ---------------------------------------------------------------------------
// Files with several names: their space counts once, with the last name.

struct LinkCase {
  const char* name;
  std::vector<std::string> names;  // names of the one file, relative; "t/..." lie in the entry
  bool counted;                    // every name lies in the entry
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class TreeLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(TreeLinks, CountTheSpaceWhenTheLastNameGoes) {
  const LinkCase& c = GetParam();
  TestDir base;
  makeFolder(base / "out");
  auto build = [&] {
    makeFolder(base / "t");
    makeFolder(base / "t/sub");
    if (!exists(base / c.names[0])) {
      ASSERT_TRUE(vfhost::testing::writeFile(base / c.names[0], std::string(20000, 'x')));
    }
    for (std::size_t i = 1; i < c.names.size(); ++i) {
      ASSERT_EQ(link((base / c.names[0]).c_str(), (base / c.names[i]).c_str()), 0);
    }
  };
  build();
  const std::uint64_t folders = allocatedBytes(base / "t") + allocatedBytes(base / "t/sub");
  const std::uint64_t file = allocatedBytes(base / c.names[0]);
  ASSERT_GT(file, 0u);
  const std::uint64_t expected = folders + (c.counted ? file : 0);
  int baseFd = open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(baseFd, 0);

  const vfhost::MeasureResult m = vfhost::measureTreeAt(baseFd, "t");
  EXPECT_EQ(m.bytes, expected);
  for (const RemoveOptions& options : {RemoveOptions{}, RemoveOptions{.countBytes = false}}) {
    RemoveResult r = vfhost::removeTreeAt(baseFd, "t", base / "t", options);
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.bytesFreed, options.countBytes ? expected : 0u) << "countBytes " << options.countBytes;
    build();
  }
  close(baseFd);
}

INSTANTIATE_TEST_SUITE_P(
    Names, TreeLinks,
    ::testing::Values(LinkCase{"TwoNamesInside", {"t/a", "t/sub/b"}, true},
                      LinkCase{"ThreeNamesOneFolder", {"t/a", "t/b", "t/c"}, true},
                      LinkCase{"OneNameOutside", {"out/0", "t/a", "t/sub/b"}, false}),
    [](const auto& row) { return std::string(row.param.name); });

// Entries measured (or removed) with one ledger add up a file whose names
// they share between them; alone, neither holds all of its names.
TEST(TreeLinksShared, OneLedgerMatchesNamesAcrossEntries) {
  TestDir base;
  makeFolder(base / "x");
  makeFolder(base / "y");
  ASSERT_TRUE(vfhost::testing::writeFile(base / "x/f", std::string(20000, 'x')));
  ASSERT_EQ(link((base / "x/f").c_str(), (base / "y/f").c_str()), 0);
  const std::uint64_t file = allocatedBytes(base / "x/f");
  const std::uint64_t x = allocatedBytes(base / "x"), y = allocatedBytes(base / "y");
  int baseFd = open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(baseFd, 0);

  EXPECT_EQ(vfhost::measureTreeAt(baseFd, "x").bytes + vfhost::measureTreeAt(baseFd, "y").bytes, x + y);
  vfhost::LinkLedger ledger;
  EXPECT_EQ(vfhost::measureTreeAt(baseFd, "x", &ledger).bytes +
                vfhost::measureTreeAt(baseFd, "y", &ledger).bytes,
            x + y + file);

  vfhost::LinkLedger removal;
  RemoveOptions options;
  options.links = &removal;
  const RemoveResult rx = vfhost::removeTreeAt(baseFd, "x", "x", options);
  const RemoveResult ry = vfhost::removeTreeAt(baseFd, "y", "y", options);
  EXPECT_EQ(rx.bytesFreed, x);
  EXPECT_EQ(ry.bytesFreed, y + file) << "counted with the last name";
  close(baseFd);
}

// ---------------------------------------------------------------------------
// Folders of the user's own that it closed to itself are opened up for their
// contents to go; what another user owns is never changed. Run as a normal
// user: as root, the child drops to nobody (root reads and writes anything
// and would prove nothing).

struct ClosedCase {
  const char* name;
  const char* closed;  // which folder, relative to the base: "t" (the entry) or below
  mode_t mode;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

// The uid the child runs as: nobody's when started as root, else our own.
bool becomeNormalUser(std::string& message) {
  if (geteuid() != 0) return true;
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) {
    message = "no user nobody";
    return false;
  }
  if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
    message = "cannot drop to nobody";
    return false;
  }
  return true;
}

// A base folder the child's user owns: as root, one given to nobody inside
// the test folder, which nobody may pass through.
std::string userBase(const TestDir& dir) {
  const std::string work = dir / "work";
  mkdir(work.c_str(), 0755);
  if (geteuid() == 0) {
    struct passwd* nobody = getpwnam("nobody");
    chmod(dir.path().c_str(), 0711);
    if (nobody != nullptr) chown(work.c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  return work;
}

class RemoveClosedFolder : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(RemoveClosedFolder, OpensUpTheUsersOwnFolderAndEmptiesIt) {
  const ClosedCase& c = GetParam();
  TestDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string base = userBase(dir);
  ChildOutcome out = runInChild([&](std::string& message) {
    if (!becomeNormalUser(message)) return kChildSkip;
    for (const char* d : {"/t", "/t/d", "/t/d/inner"}) mkdir((base + d).c_str(), 0755);
    for (const char* f : {"/t/f", "/t/d/g", "/t/d/inner/h"}) close(creat((base + f).c_str(), 0644));
    // An empty folder closed entirely as well.
    mkdir((base + "/t/empty").c_str(), 0000);
    // Closed from the bottom up, so that the upper folders can still be passed.
    chmod((base + "/t/d/inner").c_str(), 0000);
    chmod((base + "/" + c.closed).c_str(), c.mode);
    // Without opening up, the closed folder's contents stay.
    RemoveOptions closedAsIs;
    closedAsIs.openUp = false;
    RemoveResult before = removeTree(base + "/t", closedAsIs);
    if (before.failed == 0 || !exists(base + "/t")) {
      message = "the closed folder did not stop a removal without opening up";
      return 1;
    }
    RemoveResult r = removeTree(base + "/t");
    if (!r.complete() || before.removed + r.removed != 7 || exists(base + "/t")) {
      message = "removed " + std::to_string(r.removed) + ", failed " + std::to_string(r.failed) +
                ", first error " + std::strerror(r.firstError) + " at " + r.firstFailedPath;
      return 1;
    }
    return 0;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoveClosedFolder,
                         ::testing::Values(ClosedCase{"ReadOnly0500", "t/d", 0500},
                                           ClosedCase{"ReadOnly0555", "t/d", 0555},
                                           ClosedCase{"Nothing0000", "t/d", 0000},
                                           ClosedCase{"WriteSearch0300", "t/d", 0300},
                                           ClosedCase{"EntryItself0000", "t", 0000},
                                           ClosedCase{"EntryItself0500", "t", 0500}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RemoveClosedFolder, LeavesWhatAnotherUserOwnsAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user's";
  TestDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string base = userBase(dir);
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // nobody's tree holding a folder of root's, closed to others.
  makeFolder(base + "/t");
  ASSERT_EQ(chown((base + "/t").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  for (const char* d : {"/t/rooted", "/t/rooted/sub"}) makeFolder(base + d);
  writeFile(base + "/t/rooted/f");
  writeFile(base + "/t/rooted/sub/g");
  ASSERT_EQ(chmod((base + "/t/rooted/sub").c_str(), 0500), 0);
  ASSERT_EQ(chmod((base + "/t/rooted").c_str(), 0555), 0);
  ChildOutcome out = runInChild([&](std::string& message) {
    if (!becomeNormalUser(message)) return kChildSkip;
    RemoveResult r = removeTree(base + "/t");
    if (r.failed == 0 || r.firstError == 0) message += "no failure reported; ";
    return message.empty() ? 0 : 1;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
  struct stat st;
  ASSERT_EQ(lstat((base + "/t/rooted").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(lstat((base + "/t/rooted/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_TRUE(exists(base + "/t/rooted/f"));
  EXPECT_TRUE(exists(base + "/t/rooted/sub/g"));
}

// Closed folders of the user's own that are mount points (bind mounts of
// the same file system, which the device number cannot tell): neither
// opened up nor entered, whether met inside the tree or given as the top,
// and their contents stay. The plain closed folder beside them is the
// control: it is opened up and removed.
TEST(RemoveClosedFolder, LeavesClosedMountPointsAsTheyWere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  TestDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string b = userBase(dir);
  constexpr mode_t kModes[] = {0000, 0300, 0500};
  auto named = [](const char* stem, mode_t mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    return stem + std::string(octal);
  };
  auto give = [&](const std::string& p) { ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0); };
  for (const std::string& d : {b + "/tree", b + "/src"}) {
    makeFolder(d);
    give(d);
  }
  for (mode_t mode : kModes) {
    const std::string src = b + "/src/" + named("s", mode), point = b + "/tree/" + named("m", mode);
    for (const std::string& d : {src, src + "/sub", point}) {
      makeFolder(d);
      give(d);
    }
    for (const std::string& f : {src + "/f", src + "/sub/g"}) {
      writeFile(f);
      give(f);
    }
    ASSERT_EQ(chmod(src.c_str(), mode), 0);
  }

  ChildOutcome out = runInPrivateMountNamespace([&](std::string& message) {
    for (mode_t mode : kModes) {
      const std::string src = b + "/src/" + named("s", mode), point = b + "/tree/" + named("m", mode);
      if (mount(src.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        message = "bind mount: " + std::string(std::strerror(errno));
        return 1;
      }
    }
    if (!becomeNormalUser(message)) return kChildSkip;
    auto modesKept = [&](const std::string& round) {
      for (mode_t mode : kModes) {
        struct stat st;
        const std::string point = b + "/tree/" + named("m", mode);
        if (lstat(point.c_str(), &st) != 0 || (st.st_mode & 07777) != mode) {
          message += round + ": " + point + " changed; ";
        }
      }
    };
    const std::vector<std::pair<std::string, std::function<RemoveResult(const std::string&)>>> rounds = {
        {"removeTree", [](const std::string& p) { return removeTree(p); }},
        {"split", [](const std::string& p) { return removeSplit(p, 4); }},
    };
    for (const auto& [round, remove] : rounds) {
      const std::string plain = b + "/tree/plain";
      mkdir(plain.c_str(), 0755);
      close(creat((plain + "/f").c_str(), 0644));
      chmod(plain.c_str(), 0000);
      const RemoveResult r = remove(b + "/tree");
      // The control and its file go; the mount points, and the tree that
      // holds them, stay and are counted.
      if (r.removed != 2 || exists(plain)) message += round + ": the plain closed folder stayed; ";
      if (r.failed != 4) message += round + ": failed " + std::to_string(r.failed) + "; ";
      modesKept(round);
    }
    for (mode_t mode : kModes) {
      const std::string point = b + "/tree/" + named("m", mode);
      const RemoveResult r = removeTree(point);
      if (r.removed != 0 || r.failed != 1 || r.firstError != EBUSY) message += point + " as the top was not refused; ";
    }
    modesKept("as the top");
    return message.empty() ? 0 : 1;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
  for (mode_t mode : kModes) {
    const std::string src = b + "/src/" + named("s", mode);
    struct stat st;
    ASSERT_EQ(lstat(src.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << src;
    EXPECT_TRUE(exists(src + "/f") && exists(src + "/sub/g")) << src;
  }
}

// ---------------------------------------------------------------------------
// The removal split across threads, on the shapes a cache has.

// base/list holds a file, a link to an outside folder, an empty folder, one
// huge entry (many folders on three levels), a chain and many files of its
// own (only some threads take those); all go, and the counts match what the
// measuring walk found.
class ParallelRemovalShapes : public ::testing::TestWithParam<unsigned> {};

TEST_P(ParallelRemovalShapes, RemovesEveryShapeAndCountsWhatTheMeasureFound) {
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  const std::string list = base / "list";
  makeFolder(list);
  makeFolder(base / "outside");
  writeFile(base / "outside/keep");
  writeFile(list + "/f");
  makeLink(base / "outside", list + "/l");
  makeFolder(list + "/empty");
  makeFolder(list + "/huge");
  for (int i = 0; i < 20; ++i) {
    const std::string a = list + "/huge/a" + std::to_string(i);
    makeFolder(a);
    for (int j = 0; j < 5; ++j) {
      const std::string b = a + "/b" + std::to_string(j);
      makeFolder(b);
      for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(vfhost::testing::writeFile(b + "/f" + std::to_string(k), std::string(5000, 'x')));
      }
    }
  }
  std::string message;
  ASSERT_TRUE(buildChain(list + "/chain", 300, message)) << message;
  // A folder large enough for its names to be shared out between threads,
  // with a folder and a link among them.
  makeFolder(list + "/flat");
  for (int k = 0; k < 3000; ++k) writeFile(list + "/flat/f" + std::to_string(k));
  makeFolder(list + "/flat/inner");
  writeFile(list + "/flat/inner/a");
  writeFile(list + "/flat/inner/b");
  makeLink(base / "outside", list + "/flat/link");

  // The folders come among the files, so that a thread leaves the entry
  // takers while others wait to join them.
  std::vector<std::string> entries;
  const std::vector<std::string> named = {"f", "l", "empty", "huge", "chain", "flat"};
  for (int k = 0; k < 400; ++k) {
    if (k % 64 == 10 && k / 64 < 6) entries.push_back(named[k / 64]);
    entries.push_back("d" + std::to_string(k));
    writeFile(list + "/" + entries.back());
  }
  ASSERT_EQ(entries.size(), 406u);
  const auto folder = openFolder(list);
  ASSERT_TRUE(folder->valid());
  vfhost::LinkLedger ledger;
  vfhost::MeasureResult expected;
  for (const std::string& e : entries) {
    const vfhost::MeasureResult m = vfhost::measureTreeAt(folder->get(), e, &ledger);
    expected.items += m.items;
    expected.bytes += m.bytes;
  }
  ASSERT_EQ(expected.items, 3u + (1 + 20 + 100 + 1000) + 302 + (1 + 3000 + 3 + 1) + 400);

  vfhost::ParallelRemoval removal(GetParam());
  for (const std::string& e : entries) removal.submit(folder, e, list + "/" + e);
  const RemoveResult r = removal.drain();
  EXPECT_TRUE(r.complete()) << r.firstFailedPath << ": " << std::strerror(r.firstError);
  EXPECT_EQ(r.removed, expected.items);
  EXPECT_EQ(r.bytesFreed, expected.bytes);
  for (const std::string& e : entries) EXPECT_FALSE(exists(list + "/" + e)) << e;
  EXPECT_TRUE(exists(base / "outside/keep"));
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelRemovalShapes, ::testing::Values(1u, 2u, 4u, 9u),
                         [](const auto& row) { return "Threads" + std::to_string(row.param); });

// Far more files in the listed folder than may wait in the queue: the
// submitter is held back, and every one still goes and is counted.
TEST(ParallelRemoval, HoldsTheSubmitterBackWhileManyEntriesWait) {
  TestDir base;
  const std::string list = base / "list";
  makeFolder(list);
  constexpr int kFiles = 12000;
  for (int k = 0; k < kFiles; ++k) writeFile(list + "/f" + std::to_string(k));
  const auto folder = openFolder(list);
  ASSERT_TRUE(folder->valid());
  // Handing an entry over costs a small fraction of its unlink: the
  // submitter gets ahead of the two threads.
  vfhost::ParallelRemoval removal(2);
  for (int k = 0; k < kFiles; ++k) removal.submit(folder, "f" + std::to_string(k), list + "/f" + std::to_string(k));
  const RemoveResult r = removal.drain();
  EXPECT_TRUE(r.complete()) << r.firstFailedPath << ": " << std::strerror(r.firstError);
  EXPECT_EQ(r.removed, static_cast<std::uint64_t>(kFiles));
  EXPECT_LE(removal.queuedEntriesPeakForTesting(), 8192u + 64u);
  EXPECT_GT(removal.queuedEntriesPeakForTesting(), 4096u) << "the submitter never got ahead";
  EXPECT_TRUE(vfhost::folderEntries(list).empty());
}

// How shares are queued: items are "<folder><n>" for shares, anything
// else for other tasks; the queue's front is taken first.
struct DealCase {
  const char* name;
  std::vector<std::string> queue;
  std::vector<std::string> shares;
  std::vector<std::string> expected;
  friend void PrintTo(const DealCase& row, std::ostream* out) { *out << row.name; }
};

const DealCase kDealCases[] = {
    // The control: with no other folder's shares in front, the order is the
    // one they were given in, as when they were all pushed in front at once.
    {"aloneKeepsItsOrder", {"folderTask", "entry"}, {"a1", "a2", "a3"}, {"a1", "a2", "a3", "folderTask", "entry"}},
    {"dealtWithAnother", {"a1", "a2", "a3"}, {"b1", "b2", "b3"}, {"a1", "b1", "a2", "b2", "a3", "b3"}},
    {"threeFolders", {"a1", "b1", "a2", "b2"}, {"c1", "c2", "c3"}, {"a1", "b1", "c1", "a2", "b2", "c2", "c3"}},
    {"onlyTheRunInFront", {"a1", "folderTask", "a2"}, {"b1", "b2"}, {"a1", "b1", "b2", "folderTask", "a2"}},
    {"nothingNew", {"a1", "a2"}, {}, {"a1", "a2"}},
};

class DealShares : public ::testing::TestWithParam<DealCase> {};

TEST_P(DealShares, SpreadsFoldersBeforeDoublingUp) {
  std::deque<std::string> queue(GetParam().queue.begin(), GetParam().queue.end());
  vfhost::dealSharesAtFront(
      queue, GetParam().shares, [](const std::string& t) { return t.size() == 2; },
      [](const std::string& t) { return t.front(); });
  EXPECT_EQ(std::vector<std::string>(queue.begin(), queue.end()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DealShares, ::testing::ValuesIn(kDealCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Three large folders under one entry, split across three threads: every
// name goes and is counted, and each folder after its last share.
TEST(ParallelRemoval, RemovesSeveralLargeFoldersSharedOutTogether) {
  TestDir base;
  const std::string list = base / "list";
  makeFolder(list);
  makeFolder(list + "/top");
  for (const char* name : {"a", "b", "c"}) {
    makeFolder(list + "/top/" + name);
    for (int k = 0; k < 3000; ++k) writeFile(list + "/top/" + name + "/f" + std::to_string(k));
  }
  const auto folder = openFolder(list);
  ASSERT_TRUE(folder->valid());
  vfhost::ParallelRemoval removal(3);
  removal.submit(folder, "top", list + "/top");
  const RemoveResult r = removal.drain();
  EXPECT_TRUE(r.complete()) << r.firstFailedPath << ": " << std::strerror(r.firstError);
  EXPECT_EQ(r.removed, 1u + 3u * 3001u);
  EXPECT_TRUE(vfhost::folderEntries(list).empty());
}

TEST(ParallelRemoval, StopsEveryThreadWhenTheCallbackAnswersNonZero) {
  TestDir base;
  const std::string list = base / "list";
  makeFolder(list);
  for (int i = 0; i < 8; ++i) {
    const std::string a = list + "/a" + std::to_string(i);
    makeFolder(a);
    for (int k = 0; k < 200; ++k) writeFile(a + "/f" + std::to_string(k));
  }
  std::atomic<int> calls{0};
  RemoveOptions options;
  options.context = &calls;
  options.callback = [](void*, const char*, void* context) {
    return static_cast<std::atomic<int>*>(context)->fetch_add(1) + 1 >= 100 ? 1 : 0;
  };
  const auto folder = openFolder(list);
  vfhost::ParallelRemoval removal(4, options);
  for (int i = 0; i < 8; ++i) removal.submit(folder, "a" + std::to_string(i), "a" + std::to_string(i));
  const RemoveResult r = removal.drain();
  EXPECT_TRUE(r.stopped);
  // Each thread stops at its next item once one has been told to stop.
  EXPECT_GE(r.removed, 100u);
  EXPECT_LT(r.removed, 100u + 8u * 4u);
  EXPECT_EQ(r.removed, static_cast<std::uint64_t>(calls.load()));
}

}  // namespace
