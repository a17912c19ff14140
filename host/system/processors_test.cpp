// SPDX-License-Identifier: MIT
#include "host/system/processors.h"

#include <sched.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "host/base/test_dir.h"

namespace {

using vfhost::testing::runInChild;
using vfhost::testing::TestDir;
using vfhost::testing::writeFile;

TEST(CpuMax, GivesWholeProcessorsRoundedUp) {
  struct Case {
    const char* text;
    unsigned expected;
  };
  // The final newline is optional. Half a processor (50000 of 100000) must give 1, because 0 means
  // no limit. A zero period is turned away before it could be divided by.
  for (const Case& c : {Case{"max 100000\n", 0}, Case{"200000 100000\n", 2}, Case{"150000 100000", 2},
                        Case{"50000 100000\n", 1}, Case{"100000 100000", 1}, Case{"", 0},
                        Case{"abc 100000", 0}, Case{"100000", 0}, Case{"0 100000", 0},
                        Case{"100000 0", 0}, Case{"-5 100000", 0}}) {
    EXPECT_EQ(vfhost::cpuMaxProcessors(c.text), c.expected) << "'" << c.text << "'";
  }
}

// The files are added one by one, so each expectation shows the effect of the latest: first no
// limit, then 3 from the parent, then 1.5 rounded up to 2 from the cgroup itself, then 1 from the
// root folder.
TEST(CgroupLimit, TakesTheSmallestQuotaOfTheCgroupAndThoseAboveIt) {
  TestDir root;
  ASSERT_EQ(mkdir((root / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root / "a/b").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(root / "a/b/cpu.max", "max 100000\n"));
  EXPECT_EQ(vfhost::cgroupProcessorLimit(root.path(), "0::/a/b\n"), 0u);
  ASSERT_TRUE(writeFile(root / "a/cpu.max", "300000 100000\n"));
  // The line of another hierarchy comes first and must be passed over.
  EXPECT_EQ(vfhost::cgroupProcessorLimit(root.path(), "1:cpu:/x\n0::/a/b\n"), 3u);
  ASSERT_TRUE(writeFile(root / "a/b/cpu.max", "150000 100000\n"));
  EXPECT_EQ(vfhost::cgroupProcessorLimit(root.path(), "0::/a/b"), 2u);
  ASSERT_TRUE(writeFile(root / "cpu.max", "100000 100000\n"));
  EXPECT_EQ(vfhost::cgroupProcessorLimit(root.path(), "0::/a/b"), 1u);
  // No unified line (cgroup v1 only), or a path outside: no limit.
  EXPECT_EQ(vfhost::cgroupProcessorLimit(root.path(), "4:memory:/a\n"), 0u);
  EXPECT_EQ(vfhost::cgroupProcessorLimit(root.path(), "0::relative"), 0u);
}

TEST(UsableProcessors, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two processors";
  EXPECT_GE(vfhost::usableProcessors(), 1u);
  // Not equality, since a cgroup quota may lower the count below the mask.
  EXPECT_LE(vfhost::usableProcessors(), static_cast<unsigned>(CPU_COUNT(&all)));
  // The mask is narrowed in a child, so that the test program keeps its own.
  auto out = runInChild([&](std::string& message) {
    cpu_set_t two;
    CPU_ZERO(&two);
    // Picks the first two processors of the present mask. Numbers 0 and 1 may not be in it: with a
    // mask of 4 to 7 it takes 4 and 5.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    if (sched_setaffinity(0, sizeof two, &two) != 0) {
      message = "sched_setaffinity failed";
      return 1;
    }
    const unsigned n = vfhost::usableProcessors();
    // Two lies below the cap on removal threads, so both counts must agree.
    const unsigned threads = vfhost::removalThreads();
    if (n != 2 || threads != 2) {
      message = "usable " + std::to_string(n) + ", removal threads " + std::to_string(threads);
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(out.code, 0) << out.message;
}

}  // namespace
