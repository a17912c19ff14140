// SPDX-License-Identifier: MIT
#pragma once

// The one-line progress bar that the commands draw on a terminal while a
// plug-in's run works: the run's own counters (VFFirstLoginProgress), polled,
// against the totals its listing pass found, never the file system's free
// counts, which every other writer moves too. Failure rule: the bar never
// affects the run; a plug-in whose counters cannot be read is drawn no more.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/first_login.h"

namespace ambrel {

// What the bar shows for one snapshot. The percentage never falls below
// shownPercent (which it raises), and reaches 100 only when done: the run
// has returned and its phase is Done. Empty: nothing to draw (no run under
// way). Any thread.
[[nodiscard]] std::string progressFrame(const VFFirstLoginRunProgress& snapshot, bool done,
                                        int& shownPercent);

class RunProgressBar {
 public:
  // Asks source for its totals (before the run starts) and polls it on a
  // thread of its own, drawing on standard output with indent before each
  // frame; nothing is drawn until the run has begun. source must outlive
  // the bar. The calling thread.
  RunProgressBar(VFFirstLoginProgress& source, std::string indent);
  // Stops polling and clears the line, when a frame was drawn.
  ~RunProgressBar();
  RunProgressBar(const RunProgressBar&) = delete;
  RunProgressBar& operator=(const RunProgressBar&) = delete;

  // Once the run has returned: stops polling and draws a last frame, at
  // 100 % when the run did its work (a skipped or failed one draws none).
  void finish();

 private:
  void draw(bool done);

  VFFirstLoginProgress& source_;
  const std::string indent_;
  std::mutex mutex_;
  int shownPercent_ = 0;
  std::string lastFrame_;
  bool drawn_ = false, broken_ = false;
  std::jthread ticker_;
};

}  // namespace ambrel
