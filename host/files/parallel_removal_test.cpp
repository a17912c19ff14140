// SPDX-License-Identifier: MIT
// The removal pool when memory runs out on one of its threads, and a large
// folder's names held a run at a time.
#include "host/files/parallel_removal.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/files/fs.h"
#include "host/base/memory_squeeze_test_support.h"
#include "host/base/test_dir.h"
#include "host/base/unique_fd.h"

namespace {

using vfhost::ParallelRemoval;
using vfhost::RemoveOptions;
using vfhost::RemoveResult;
using vfhost::testing::ChildOutcome;
using vfhost::testing::openFolder;
using vfhost::testing::runInChild;
using vfhost::testing::TestDir;

using vfhost::testing::kAddressLimitWorks;
using vfhost::testing::Squeeze;

// The gate file's removal squeezes the memory from the pool thread that
// goes on with the large folder: that thread's allocations then fail.
int squeezeAtGate(void*, const char* path, void* context) {
  const char* slash = std::strrchr(path, '/');
  if (slash != nullptr && std::strcmp(slash, "/gate") == 0) static_cast<Squeeze*>(context)->apply();
  return 0;
}

struct SqueezeCase {
  const char* name;
  std::size_t headroom;
  bool hog;
};

class PoolOutOfMemory : public ::testing::TestWithParam<SqueezeCase> {};

// Memory runs out on a pool thread in the middle of a large folder of long
// names: the process goes on, drain() counts what could not go as failed
// with ENOMEM (if anything), and the same pool, given its memory back,
// removes the rest.
TEST_P(PoolOutOfMemory, CountsTheFailureAndTheProcessGoesOn) {
  if (!kAddressLimitWorks) GTEST_SKIP() << "no address-space limit under the address sanitizer";
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  ASSERT_TRUE(vfhost::testing::writeFile(base / "gate", "x"));
  ASSERT_EQ(::mkdir((base / "big").c_str(), 0755), 0);
  constexpr int kFiles = 20000;
  const std::string padding(190, 'n');
  for (int f = 0; f < kFiles; ++f) {
    ASSERT_TRUE(vfhost::testing::writeFile(base / ("big/" + padding + std::to_string(f)), "")) << f;
  }
  const SqueezeCase row = GetParam();
  const ChildOutcome out = runInChild([&](std::string& message) {
    // One heap for every thread, grown on demand, so that the limit reaches
    // the pool threads' small allocations too.
    ::mallopt(M_ARENA_MAX, 1);
    struct rlimit saved;
    ::getrlimit(RLIMIT_AS, &saved);
    Squeeze squeeze;
    squeeze.headroom = row.headroom;
    squeeze.hog = row.hog;
    RemoveOptions options;
    options.callback = squeezeAtGate;
    options.context = &squeeze;
    const auto folder = openFolder(base.path());
    RemoveResult first;
    std::size_t threads = 0;
    {
      ParallelRemoval removal(2, options);
      removal.submit(folder, "gate", base / "gate");
      removal.submit(folder, "big", base / "big");
      first = removal.drain();
      squeeze.giveBack();
      ::setrlimit(RLIMIT_AS, &saved);
      threads = removal.threadsStartedForTesting();
      // The pool, its memory back, takes what is left.
      removal.submit(folder, "big", base / "big");
      const RemoveResult second = removal.drain();
      if (!second.complete()) {
        message += "the second pass failed " + std::to_string(second.failed) + " at " + second.firstFailedPath +
                   ": " + std::strerror(second.firstError) + "; ";
      }
    }
    if (!squeeze.squeezed.load()) message += "the limit was never lowered; ";
    if (threads == 0) message += "no pool thread ran; ";
    // With the heap's room left, the bounded listing may well fit.
    if (row.hog && first.failed == 0) message += "nothing failed with no memory left; ";
    if (first.failed != 0 && first.firstError != ENOMEM) {
      message += "first failure " + std::string(std::strerror(first.firstError)) + " at " + first.firstFailedPath + "; ";
    }
    return message.empty() ? 0 : 1;
  });
  EXPECT_EQ(out.code, 0) << out.message << (out.code == 128 + SIGABRT ? " (aborted)" : "");
  EXPECT_TRUE(vfhost::folderEntries(base.path()).empty());
}

// Nothing left at all: the pool thread's next allocation fails, wherever
// it is. A tight limit alone: what the heap still has room for goes, what
// needs more fails (the whole folder's names, before they were read in
// windows and runs, never fitted).
INSTANTIATE_TEST_SUITE_P(Headroom, PoolOutOfMemory,
                         ::testing::Values(SqueezeCase{"nothing_left", 0, true}, SqueezeCase{"none", 0, false},
                                           SqueezeCase{"four_mib", 4u << 20, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// A folder of several runs of names, with folders among them in every run:
// each run is shared out as it is read, and every item goes, once, with
// the folder after its last share.
TEST(ParallelRemovalRuns, RemovesAFolderReadOnInRuns) {
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  const std::string big = base / "big";
  ASSERT_EQ(::mkdir(big.c_str(), 0755), 0);
  constexpr int kFiles = 30000;
  constexpr int kEvery = 1000;  // a subfolder of 3 files among every 1,000 files
  std::uint64_t items = 1;
  for (int f = 0; f < kFiles; ++f) {
    ASSERT_TRUE(vfhost::testing::writeFile(big + "/f" + std::to_string(f), "x"));
    ++items;
    if (f % kEvery == 0) {
      const std::string sub = big + "/s" + std::to_string(f);
      ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
      for (int g = 0; g < 3; ++g) ASSERT_TRUE(vfhost::testing::writeFile(sub + "/g" + std::to_string(g), "x"));
      items += 4;
    }
  }
  std::atomic<std::uint64_t> calls{0};
  RemoveOptions options;
  options.context = &calls;
  options.callback = [](void*, const char*, void* context) {
    static_cast<std::atomic<std::uint64_t>*>(context)->fetch_add(1);
    return 0;
  };
  ParallelRemoval removal(4, options);
  removal.submit(openFolder(base.path()), "big", big);
  const RemoveResult r = removal.drain();
  EXPECT_TRUE(r.complete()) << r.firstFailedPath << ": " << std::strerror(r.firstError);
  EXPECT_EQ(r.removed, items);
  EXPECT_EQ(calls.load(), items);
  EXPECT_TRUE(vfhost::folderEntries(base.path()).empty());
}

// The single-thread removal, as the deferred mode's background pass runs it
// on a queue thread, under the same squeeze: it returns what it removed and
// one failure, ENOMEM, for where it stopped, instead of throwing out of the
// thread (where the queue would drop the rest of the pass).
TEST(RemoveTreeOutOfMemory, ReturnsTheFailureInsteadOfThrowing) {
  if (!kAddressLimitWorks) GTEST_SKIP() << "no address-space limit under the address sanitizer";
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  ASSERT_EQ(::mkdir((base / "big").c_str(), 0755), 0);
  for (int s = 0; s < 50; ++s) {
    const std::string sub = base / ("big/s" + std::to_string(s));
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    for (int f = 0; f < 40; ++f) ASSERT_TRUE(vfhost::testing::writeFile(sub + "/f" + std::to_string(f), ""));
  }
  const ChildOutcome out = runInChild([&](std::string& message) {
    const vfhost::UniqueFd folder(::open(base.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = "big";
    const std::string path = base / "big";  // made before there is no memory for it
    struct rlimit saved;
    ::getrlimit(RLIMIT_AS, &saved);
    Squeeze squeeze;
    squeeze.hog = true;
    squeezeAtGate(nullptr, "/gate", &squeeze);
    const RemoveResult r = vfhost::removeTreeAt(folder.get(), name, path);
    squeeze.giveBack();
    ::setrlimit(RLIMIT_AS, &saved);
    if (!squeeze.squeezed.load()) message += "the limit was never lowered; ";
    if (r.failed == 0 || r.firstError != ENOMEM) {
      message += "failed " + std::to_string(r.failed) + ", first " + std::strerror(r.firstError) + "; ";
    }
    const RemoveResult rest = vfhost::removeTreeAt(folder.get(), name, path);
    if (!rest.complete()) message += "the rest did not go: " + std::string(std::strerror(rest.firstError));
    return message.empty() ? 0 : 1;
  });
  EXPECT_EQ(out.code, 0) << out.message << (out.code == 128 + SIGABRT ? " (aborted)" : "");
  EXPECT_TRUE(vfhost::folderEntries(base.path()).empty());
}

}  // namespace
