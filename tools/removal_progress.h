// SPDX-License-Identifier: MIT
#pragma once

// The one-line progress bar of qazu-cleanup on a terminal: items and bytes
// done against the total that a measuring walk of the list found before the
// run. What is done is read off the home folder's file system (the inodes
// and blocks it has got back since the start), so it follows the removal as
// it frees, in either mode. Failure rule: a bar that cannot measure shows
// nothing; it never affects the run.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "host/unique_fd.h"

namespace ambrel {

class RemovalProgressBar {
 public:
  // Measures the list's entries in home (the dry run's walk) and draws the
  // first frame on standard output.
  explicit RemovalProgressBar(const std::string& home);
  // Stops drawing and clears the line.
  ~RemovalProgressBar();
  RemovalProgressBar(const RemovalProgressBar&) = delete;
  RemovalProgressBar& operator=(const RemovalProgressBar&) = delete;

  // Draws a last full frame (the run is done) before the line is cleared.
  void finish();

 private:
  void draw(bool done);

  vfhost::UniqueFd home_;
  std::uint64_t totalItems_ = 0, totalBytes_ = 0;
  std::uint64_t baseInodes_ = 0, baseBytes_ = 0;
  bool hasInodes_ = false, usable_ = false, finished_ = false;
  std::mutex mutex_;
  std::jthread ticker_;
};

}  // namespace ambrel
