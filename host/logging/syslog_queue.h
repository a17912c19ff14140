// SPDX-License-Identifier: MIT
#pragma once

// Legacy system log lines written by a thread of their own, so that a walk
// that logs one line per entry does not wait for the log's socket. Lines are
// written in the order they were posted, in bursts through SyslogWire (the
// syslogLine observer sees each as usual; the log gets what syslog(3) would
// send), and every one is written before flush() or the destructor returns.
// What is posted and not yet written is bounded: a poster waits while the
// backlog is full, so a log that falls behind slows the walk down to its
// pace instead of growing the process. Only where the program allowed it
// (allowBatchedSyslog, host/logging/syslog_line.h) when the queue was made; in any
// other process each line is written on the posting thread with syslogLine,
// through syslog(3) and whatever openlog(3) the host called. Failure rule:
// when the writer thread cannot be started, lines are written on the
// posting thread with syslogLine.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/base/export.h"
#include "host/logging/syslog_line.h"
#include "host/logging/syslog_wire.h"

namespace vfhost {

class VF_EXPORT SyslogQueue {
 public:
  // The backlog's default bound: some thousands of lines, far more than a
  // log that keeps up ever holds, and a fraction of the walk's own memory.
  static constexpr std::size_t kDefaultBacklogBytes = 1 << 20;
  // The writer gathers this many lines before it writes (fewer when a flush,
  // a half-full backlog, a poster waiting for room or the delay comes
  // first): a burst costs the posters one wake-up of the writer, and the
  // writer one system call per up to 256 lines (SyslogWire).
  static constexpr std::size_t kDefaultBurstLines = 256;
  // No line waits longer than this for its burst: a walk that posts slowly
  // still has its lines in the log at once.
  static constexpr std::chrono::milliseconds kDefaultBurstDelay{20};

  // backlogBytes bounds the lines posted and not yet written (their text
  // and their bookkeeping); a line larger than the bound on its own is
  // still taken, alone. socketPath is where the log listens (SyslogWire);
  // tests give another.
  explicit SyslogQueue(std::size_t backlogBytes = kDefaultBacklogBytes, std::size_t burstLines = kDefaultBurstLines,
                       std::chrono::milliseconds burstDelay = kDefaultBurstDelay, std::string socketPath = "/dev/log")
      : bound_(backlogBytes), burstLines_(burstLines), burstDelay_(burstDelay), socketPath_(std::move(socketPath)) {}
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
  using Line = SyslogWire::Line;
  // What a line weighs against the bound.
  static std::size_t weight(const std::string& text) { return sizeof(Line) + text.size(); }
  void write(std::stop_token stop);
  // Whether the writer should write what it has gathered; mutex_ held.
  bool burstReady() const {
    return queue_.size() >= burstLines_ || backlogBytes_ >= bound_ / 2 || flushing_ > 0 || waitingForRoom_ > 0;
  }

  const std::size_t bound_;
  const std::size_t burstLines_;
  const std::chrono::milliseconds burstDelay_;
  const std::string socketPath_;
  const bool direct_ = !batchedSyslogAllowed();  // every line through syslogLine
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable written_;
  std::vector<Line> queue_;
  unsigned long long posted_ = 0;
  unsigned long long done_ = 0;
  std::size_t backlogBytes_ = 0;  // posted and not yet written, the writer's batch included
  Backlog peak_;
  unsigned flushing_ = 0;        // flush() calls waiting
  unsigned waitingForRoom_ = 0;  // posters waiting for the backlog to shrink
  bool writerWaiting_ = false;   // asleep, gathering or idle
  bool writerIdle_ = false;      // asleep with nothing queued
  bool noWriter_ = false;
  std::jthread writer_;
};

}  // namespace vfhost
