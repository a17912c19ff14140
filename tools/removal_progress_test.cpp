// SPDX-License-Identifier: MIT
#include "tools/removal_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Phase = VFFirstLoginRunPhase;

VFFirstLoginRunProgress counted(Phase phase, std::uint64_t items, std::uint64_t bytes) {
  VFFirstLoginRunProgress snapshot;
  snapshot.phase = phase;
  snapshot.totalsKnown = 1;
  snapshot.itemsDone = items;
  snapshot.bytesDone = bytes;
  snapshot.itemsTotal = 200;
  snapshot.bytesTotal = 4u << 20;
  return snapshot;
}

struct FrameStep {
  VFFirstLoginRunProgress snapshot;
  bool done;
  std::string frame;
};

// One bar's frames in order: the percentage keeps the highest it showed,
// stays below 100 until the run has returned Done, and the counts stay
// within the totals.
TEST(ProgressFrame, NeverGoesBackAndSays100OnlyWhenDone) {
  VFFirstLoginRunProgress waiting;
  waiting.phase = Phase::Waiting;
  waiting.waitedMilliseconds = 4999;
  VFFirstLoginRunProgress measuring;
  measuring.phase = Phase::Measuring;
  const std::vector<FrameStep> steps = {
      {VFFirstLoginRunProgress{}, false, ""},
      {waiting, false, "waiting for another cleanup, 4 s"},
      {measuring, false, "counting what to remove"},
      {counted(Phase::Walking, 0, 0), false,
       "[                              ]   0%  0 of 200 items  0 B of 4.0 MiB"},
      {counted(Phase::Walking, 104, 1u << 20), false,
       "[###############               ]  52%  104 of 200 items  1.0 MiB of 4.0 MiB"},
      // Counts from a snapshot that fell behind: the percentage stays.
      {counted(Phase::Walking, 90, 1u << 20), false,
       "[###############               ]  52%  90 of 200 items  1.0 MiB of 4.0 MiB"},
      {counted(Phase::Background, 250, 0), false,
       "[############################# ]  99%  200 of 200 items  0 B of 4.0 MiB  background pass"},
      // Done seen while the run has not yet returned: not yet 100.
      {counted(Phase::Done, 200, 4u << 20), false,
       "[############################# ]  99%  200 of 200 items  4.0 MiB of 4.0 MiB"},
      {counted(Phase::Done, 200, 4u << 20), true,
       "[##############################] 100%  200 of 200 items  4.0 MiB of 4.0 MiB"},
  };
  int shown = 0;
  for (const FrameStep& step : steps) {
    EXPECT_EQ(ambrel::progressFrame(step.snapshot, step.done, shown), step.frame);
  }
}

TEST(ProgressFrame, ARunThatReturnedWithoutDoingItsWorkIsNot100) {
  int shown = 0;
  EXPECT_EQ(ambrel::progressFrame(VFFirstLoginRunProgress{}, true, shown), "");
  EXPECT_EQ(ambrel::progressFrame(counted(Phase::Walking, 10, 0), true, shown),
            "[#                             ]   5%  10 of 200 items  0 B of 4.0 MiB");
  // Nothing to remove at all: 0 % while it walks, 100 % once done.
  VFFirstLoginRunProgress empty = counted(Phase::Walking, 0, 0);
  empty.itemsTotal = empty.bytesTotal = 0;
  shown = 0;
  EXPECT_EQ(ambrel::progressFrame(empty, false, shown),
            "[                              ]   0%  0 of 0 items  0 B of 0 B");
  empty.phase = Phase::Done;
  EXPECT_EQ(ambrel::progressFrame(empty, true, shown),
            "[##############################] 100%  0 of 0 items  0 B of 0 B");
  // No totals asked for: the counts alone.
  VFFirstLoginRunProgress unmeasured = counted(Phase::Walking, 7, 2048);
  unmeasured.totalsKnown = 0;
  EXPECT_EQ(ambrel::progressFrame(unmeasured, false, shown), "7 items  2.0 KiB removed");
}

}  // namespace
