// SPDX-License-Identifier: MIT
#include "tools/removal_progress.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/fs_usage.h"
#include "plugin/cache_preview.h"
#include "plugin/cache_walk.h"
#include "plugin/outcome_report.h"

namespace ambrel {

// Each early return leaves usable_ false and starts no thread, so every later draw() and the
// destructor print nothing.
RemovalProgressBar::RemovalProgressBar(const std::string& home)
    : home_(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!home_) return;
  const qazu::Preview preview = qazu::previewCacheLocations(qazu::readCacheLocationList(), home);
  for (const qazu::PreviewEntry& entry : preview.entries) totalItems_ += entry.items;
  totalBytes_ = preview.bytes;
  const auto usage = vfhost::fileSystemUsage(home_.get());
  if (!usage) return;
  // Free counts taken here, after the measuring walk, are the zero point from which draw()
  // computes progress.
  baseInodes_ = usage->freeInodes;
  baseBytes_ = usage->freeBytes;
  hasInodes_ = usage->hasInodes;
  usable_ = true;
  draw(false);
  // Started last, because the thread reads the totals and baselines, which are set above without
  // the lock.
  ticker_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      draw(false);
    }
  });
}

RemovalProgressBar::~RemovalProgressBar() {
  // Must come before locking mutex_: the ticker takes it in draw(), so joining while holding it
  // could deadlock. The join may wait out the current 100 ms sleep.
  ticker_ = {};  // requests the stop and joins
  std::lock_guard lock(mutex_);
  if (usable_) {
    std::printf("\r\033[K");
    std::fflush(stdout);
  }
}

void RemovalProgressBar::finish() { draw(true); }

void RemovalProgressBar::draw(bool done) {
  std::lock_guard lock(mutex_);
  if (!usable_ || finished_) return;
  // Once the final frame is claimed, later ticks return early and cannot overwrite it.
  finished_ = done;
  std::uint64_t items = totalItems_, bytes = totalBytes_;
  if (!done) {
    const auto usage = vfhost::fileSystemUsage(home_.get());
    if (!usage) return;
    // Other processes change the counts too; what is shown stays in range.
    const auto gained = [](std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; };
    // With 1000 inodes free at the start and a total of 30, 1040 free now gives 30, and 990 gives
    // 0.
    items = std::min(totalItems_, gained(usage->freeInodes, baseInodes_));
    bytes = std::min(totalBytes_, gained(usage->freeBytes, baseBytes_));
  }
  double fraction = 1.0;
  if (!done) {
    // Inodes are preferred; bytes stand in when inode counts are unavailable or no items were
    // found.
    if (hasInodes_ && totalItems_ > 0) {
      fraction = static_cast<double>(items) / static_cast<double>(totalItems_);
    } else if (totalBytes_ > 0) {
      fraction = static_cast<double>(bytes) / static_cast<double>(totalBytes_);
    } else {
      fraction = 0.0;
    }
  }
  constexpr int kWidth = 30;
  // Truncation keeps the bar short of full until the fraction reaches 1: 0.99 gives 29 marks.
  const int filled = static_cast<int>(fraction * kWidth);
  std::string itemsText = hasInodes_ || done ? std::to_string(items) + " of " : std::string();
  // The precision prints the first filled marks and the padded empty string fills the rest, so the
  // literal needs at least kWidth marks.
  std::printf("\r\033[K[%.*s%*s] %3d%%  %s%llu items  %s of %s", filled,
              "##############################", kWidth - filled, "",
              static_cast<int>(fraction * 100.0), itemsText.c_str(),
              static_cast<unsigned long long>(totalItems_), qazu::humanSize(bytes).c_str(),
              qazu::humanSize(totalBytes_).c_str());
  std::fflush(stdout);
}

}  // namespace ambrel
