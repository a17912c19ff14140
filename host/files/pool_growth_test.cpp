// SPDX-License-Identifier: MIT
// The removal pool growing past its processors while its threads wait.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/files/fs.h"
#include "host/files/parallel_removal.h"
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

// Each thread's clocks go on by a fixed step per reading: every batch then
// takes 10 ms of wall time, of which the thread ran runsPercent and waited
// for a processor queuedPercent.
class SteppedClock final : public vfhost::PoolClock {
 public:
  SteppedClock(unsigned runsPercent, unsigned queuedPercent)
      : runsPercent_(runsPercent), queuedPercent_(queuedPercent) {}
  ThreadTimes threadTimes() override {
    thread_local ThreadTimes times;
    times.runNs += runsPercent_ * kStepNs / 100;
    times.queuedNs += queuedPercent_ * kStepNs / 100;
    return times;
  }
  std::uint64_t wallNs() override {
    if (beforeWall) beforeWall();
    thread_local std::uint64_t now = 0;
    return now += kStepNs;
  }

  // Called by each thread at every reading of the wall time, which the
  // pool makes at the start and the end of each measured batch.
  std::function<void()> beforeWall;

 private:
  static constexpr std::uint64_t kStepNs = 10'000'000;
  const unsigned runsPercent_;
  const unsigned queuedPercent_;
};

struct Seen {
  std::mutex mutex;
  std::set<std::thread::id> threads;   // those that removed something
  std::set<std::thread::id> measured;  // those that read the clock
};

int noteThread(void*, const char*, void* context) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard lock(seen->mutex);
  seen->threads.insert(std::this_thread::get_id());
  return 0;
}

void makeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// folder/top: subfolders folders of files files each; the items it holds.
std::uint64_t buildOneEntry(const std::string& folder, int subfolders, int files) {
  makeFolder(folder + "/top");
  for (int s = 0; s < subfolders; ++s) {
    const std::string sub = folder + "/top/s" + std::to_string(s);
    makeFolder(sub);
    for (int f = 0; f < files; ++f) {
      EXPECT_TRUE(vfhost::testing::writeFile(sub + "/f" + std::to_string(f), "x"));
    }
  }
  return 1 + static_cast<std::uint64_t>(subfolders) * (1 + static_cast<std::uint64_t>(files));
}

struct GrowthCase {
  const char* name;
  unsigned runsPercent;  // of each batch's wall time
  unsigned queuedPercent;
  unsigned threads;
  unsigned cap;
  std::size_t started;  // threads the pool ends with
};

const GrowthCase kGrowthCases[] = {
    // Threads that wait: more, up to the cap and no further.
    {"waitingGrowsToTheCap", 10, 0, 2, 6, 6},
    {"justBelowTheLineGrows", 19, 20, 2, 5, 5},
    {"oddCapReached", 10, 0, 3, 10, 10},
    // Threads that run (or spin on a lock) most of the time: no growth.
    {"runningStays", 90, 0, 2, 6, 2},
    {"atTheLineStays", 40, 0, 2, 6, 2},
    // Threads that wait for a processor, not for the device: more threads
    // would only wait longer.
    {"waitingForProcessorsStays", 20, 30, 2, 6, 2},
    // A cap below the processors is no cap.
    {"capBelowThreadsStays", 10, 0, 3, 1, 3},
};

class PoolGrowth : public ::testing::TestWithParam<GrowthCase> {};

// One huge entry: its folders are queued as tasks any thread may take.
// Every item goes and is counted, also those of threads started late.
TEST_P(PoolGrowth, GrowsOnlyWhileItsThreadsWait) {
  const GrowthCase& row = GetParam();
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  // Enough folders that work still waits when the last growth is due (110
  // batches of 10 ms from 3 threads to 10).
  const std::uint64_t items = buildOneEntry(base.path(), 160, 4);
  SteppedClock clock(row.runsPercent, row.queuedPercent);
  Seen seen;
  RemoveOptions options;
  options.callback = noteThread;
  options.context = &seen;
  ParallelRemoval* pool = nullptr;
  // A thread the pool has started counts as idle until it takes its first
  // task, and an idle thread makes the growth rule pass over the window it
  // closes. So a batch ends only once every started thread has been seen at
  // work: how soon a new thread gets a processor must not decide whether
  // the next window grows the pool.
  clock.beforeWall = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool first = true;; first = false) {
      const std::size_t started = pool != nullptr ? pool->threadsStartedForTesting() : 0;
      {
        std::lock_guard lock(seen.mutex);
        if (first) seen.measured.insert(std::this_thread::get_id());
        std::set<std::thread::id> atWork = seen.measured;
        atWork.insert(seen.threads.begin(), seen.threads.end());
        if (atWork.size() >= started) return;
      }
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  ParallelRemoval removal(row.threads, options, ParallelRemoval::GrowthForTesting{row.cap, &clock});
  pool = &removal;
  removal.submit(openFolder(base.path()), "top", base / "top");
  const RemoveResult r = removal.drain();
  EXPECT_TRUE(r.complete()) << r.firstFailedPath << ": " << std::strerror(r.firstError);
  EXPECT_EQ(r.removed, items);
  EXPECT_TRUE(vfhost::folderEntries(base.path()).empty());
  EXPECT_EQ(removal.threadsStartedForTesting(), row.started);
  if (row.started > row.threads) {
    EXPECT_GT(seen.threads.size(), std::size_t{row.threads}) << "no grown thread removed anything";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolGrowth, ::testing::ValuesIn(kGrowthCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Files of the listed folder only go to the entry takers: waiting threads
// there are no reason for a thread that could not take them.
TEST(PoolGrowthOnEntries, DoesNotGrowForWorkOnlyTheEntryTakersMayTake) {
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  constexpr int kFiles = 600;
  for (int f = 0; f < kFiles; ++f) ASSERT_TRUE(vfhost::testing::writeFile(base / ("f" + std::to_string(f)), "x"));
  SteppedClock clock(10, 0);
  ParallelRemoval removal(2, {}, ParallelRemoval::GrowthForTesting{8, &clock});
  const auto folder = openFolder(base.path());
  for (int f = 0; f < kFiles; ++f) removal.submit(folder, "f" + std::to_string(f), base / ("f" + std::to_string(f)));
  const RemoveResult r = removal.drain();
  EXPECT_EQ(r.removed, static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(removal.threadsStartedForTesting(), 2u);
}

// Under a tight descriptor limit the pool grows only as far as every walker
// keeps a few descriptors, and everything still goes: subfolders with
// chains below them, so that each thread holds several at once.
TEST(PoolGrowthOnDescriptors, GrowsOnlyAsFarAsTheDescriptorsGo) {
  TestDir base;
  ASSERT_FALSE(base.path().empty());
  makeFolder(base / "top");
  std::uint64_t items = 1;
  for (int s = 0; s < 40; ++s) {
    std::string folder = base / ("top/s" + std::to_string(s));
    for (int depth = 0; depth < 12; ++depth, ++items) {
      makeFolder(folder);
      folder += "/d";
    }
    ASSERT_TRUE(vfhost::testing::writeFile(folder.substr(0, folder.size() - 2) + "/f", "x"));
    ++items;
  }
  const ChildOutcome out = runInChild([&](std::string& message) {
    // 64 descriptors: half for the rest of the process, 8 for folders being
    // split, and 24 for at most 4 threads with 5 each (4 for the walker, 1
    // for the thread's clock).
    struct rlimit rl = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      message = "setrlimit failed";
      return 1;
    }
    SteppedClock clock(10, 0);
    ParallelRemoval removal(2, {}, ParallelRemoval::GrowthForTesting{16, &clock});
    removal.submit(openFolder(base.path()), "top", base / "top");
    const RemoveResult r = removal.drain();
    const std::size_t started = removal.threadsStartedForTesting();
    if (r.removed != items || r.failed != 0) {
      message += "removed " + std::to_string(r.removed) + ", failed " + std::to_string(r.failed) + "; ";
    }
    if (started != 4) message += "started " + std::to_string(started) + " threads; ";
    return message.empty() ? 0 : 1;
  });
  EXPECT_EQ(out.code, 0) << out.message;
  EXPECT_TRUE(vfhost::folderEntries(base.path()).empty());
}

TEST(PoolGrowthCap, IsAFewThreadsPerProcessorAndNoneForOne) {
  EXPECT_EQ(ParallelRemoval::growthCap(0), 1u);
  EXPECT_EQ(ParallelRemoval::growthCap(1), 1u);
  EXPECT_GT(ParallelRemoval::growthCap(2), 2u);
  EXPECT_GE(ParallelRemoval::growthCap(1000), 1000u);
}

}  // namespace
