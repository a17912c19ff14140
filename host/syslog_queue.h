// SPDX-License-Identifier: MIT
#pragma once

// Legacy system log lines written by a thread of their own, so that a walk
// that logs one line per entry does not wait for the log's socket. Lines are
// written in the order they were posted, each through syslogLine (the
// observer sees it as usual), and every one is written before flush() or the
// destructor returns. What is posted and not yet written is bounded: a
// poster waits while the backlog is full, so a log that falls behind slows
// the walk down to its pace instead of growing the process. Failure rule:
// when the writer thread cannot be started, lines are written on the posting
// thread, as syslogLine would.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host/export.h"

namespace vfhost {

class VF_EXPORT SyslogQueue {
 public:
  // The backlog's default bound: some thousands of lines, far more than a
  // log that keeps up ever holds, and a fraction of the walk's own memory.
  static constexpr std::size_t kDefaultBacklogBytes = 1 << 20;

  // backlogBytes bounds the lines posted and not yet written (their text
  // and their bookkeeping); a line larger than the bound on its own is
  // still taken, alone.
  explicit SyslogQueue(std::size_t backlogBytes = kDefaultBacklogBytes) : bound_(backlogBytes) {}
  // Writes what is still queued, then joins the writer.
  ~SyslogQueue();
  SyslogQueue(const SyslogQueue&) = delete;
  SyslogQueue& operator=(const SyslogQueue&) = delete;

  // Formats the line now (format is a fixed text of the caller's) and queues
  // it, waiting first while the backlog is full; the writer starts with the
  // first line. Any thread but the writer's (an observer must not post to
  // the queue that calls it); the order is that of the calls.
  void post(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Returns once every line posted before the call has been written. Any
  // thread but the writer's.
  void flush();

  // The largest backlog seen so far, in lines and in the bytes the bound
  // counts. Any thread.
  struct Backlog {
    std::size_t lines = 0;
    std::size_t bytes = 0;
  };
  [[nodiscard]] Backlog peakBacklogForTesting();

 private:
  struct Line {
    int priority;
    std::string text;
  };
  // What a line weighs against the bound.
  static std::size_t weight(const std::string& text) { return sizeof(Line) + text.size(); }
  void write(std::stop_token stop);

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable written_;
  std::deque<Line> queue_;
  unsigned long long posted_ = 0;
  unsigned long long done_ = 0;
  std::size_t backlogBytes_ = 0;  // posted and not yet written, the writer's batch included
  Backlog peak_;
  bool writerWaiting_ = false;
  bool noWriter_ = false;
  std::jthread writer_;
};

}  // namespace vfhost
