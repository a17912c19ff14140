// SPDX-License-Identifier: MIT
#include "tools/removal_progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <utility>

#include "host/base/format.h"

namespace ambrel {

namespace {

// Turns polled snapshots of a run's counters into a single terminal line that is redrawn in place.
// A ticker thread and finish() both go through draw(), which takes a snapshot, has progressFrame()
// format it, and prints only a changed frame. The mutex guards the drawing state, including the
// percentage carried from one frame to the next.
constexpr auto kPollPeriod = std::chrono::milliseconds(100);

}  // namespace

std::string progressFrame(const VFFirstLoginRunProgress& snapshot, bool done, int& shownPercent) {
  using Phase = VFFirstLoginRunPhase;
  char text[160];
  switch (snapshot.phase) {
    case Phase::Idle:
      return {};
    case Phase::Waiting:
      std::snprintf(text, sizeof text, "waiting for another cleanup, %llu s",
                    static_cast<unsigned long long>(snapshot.waitedMilliseconds / 1000));
      return text;
    case Phase::Measuring:
      return "counting what to remove";
    case Phase::Walking:
    case Phase::Background:
    case Phase::Done:
      break;
  }
  // A run that returned in another phase, such as Walking at 10 of 200 items, still shows its real
  // 5%.
  done = done && snapshot.phase == Phase::Done;
  if (!snapshot.totalsKnown) {
    std::snprintf(text, sizeof text, "%llu items  %s removed",
                  static_cast<unsigned long long>(snapshot.itemsDone), vfhost::humanSize(snapshot.bytesDone).c_str());
    return text;
  }
  // A background pass counts its own folder too, and other removals in the
  // process may add to its counter: what is shown stays within the totals.
  const std::uint64_t items = std::min(snapshot.itemsDone, snapshot.itemsTotal);
  const std::uint64_t bytes = std::min(snapshot.bytesDone, snapshot.bytesTotal);
  int percent = 100;
  if (!done) {
    // Items go one at a time, bytes only as each removal ends: items lead.
    double fraction = 0.0;
    if (snapshot.itemsTotal > 0) {
      fraction = static_cast<double>(items) / static_cast<double>(snapshot.itemsTotal);
    } else if (snapshot.bytesTotal > 0) {
      fraction = static_cast<double>(bytes) / static_cast<double>(snapshot.bytesTotal);
    }
    // Even 200 of 200 items gives 99 here, so 100 comes only from the done path.
    percent = std::min(99, static_cast<int>(fraction * 100.0));
  }
  // If 52 was shown and a later snapshot gives 90 of 200, or 45%, the bar stays at 52 while the
  // printed counts drop.
  shownPercent = std::max(shownPercent, percent);
  constexpr int kWidth = 30;
  // Integer division rounds down: 52% fills 15 cells and 99% fills 29, so the last cell fills only
  // at 100%.
  const int filled = shownPercent * kWidth / 100;
  std::snprintf(text, sizeof text, "[%.*s%*s] %3d%%  %llu of %llu items  %s of %s%s", filled,
                "##############################", kWidth - filled, "", shownPercent,
                static_cast<unsigned long long>(items),
                static_cast<unsigned long long>(snapshot.itemsTotal), vfhost::humanSize(bytes).c_str(),
                vfhost::humanSize(snapshot.bytesTotal).c_str(),
                snapshot.phase == Phase::Background ? "  background pass" : "");
  return text;
}

RunProgressBar::RunProgressBar(VFFirstLoginProgress& source, std::string indent)
    : source_(source), indent_(std::move(indent)) {
  try {
    source_.setProgressTotalsWanted(true);
  } catch (...) {
    broken_ = true;  // a plug-in that throws here is not asked again
    return;
  }
  // Started last, once the state draw() uses is set up.
  ticker_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      draw(false);
      std::this_thread::sleep_for(kPollPeriod);
    }
  });
}

RunProgressBar::~RunProgressBar() {
  ticker_ = {};  // requests the stop and joins
  std::lock_guard lock(mutex_);
  if (drawn_) {
    std::printf("\r\033[K");
    std::fflush(stdout);
  }
}

void RunProgressBar::finish() {
  // Joining first keeps a late poll from overwriting the last frame. It must happen without
  // holding mutex_, which the ticker's draw() needs in order to end.
  ticker_ = {};
  draw(true);
}

void RunProgressBar::draw(bool done) {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  VFFirstLoginRunProgress snapshot;
  try {
    snapshot = source_.runProgress();
  } catch (...) {
    broken_ = true;
    return;
  }
  std::string frame = progressFrame(snapshot, done, shownPercent_);
  // An empty frame leaves the line as it was.
  if (frame.empty() || frame == lastFrame_) return;
  // Erasing to the line's end removes the tail of a longer earlier frame.
  std::printf("\r\033[K%s%s", indent_.c_str(), frame.c_str());
  std::fflush(stdout);
  lastFrame_ = std::move(frame);
  drawn_ = true;
}

}  // namespace ambrel
