// SPDX-License-Identifier: MIT
#pragma once

// Legacy system log lines written by a thread of their own, so that a walk
// that logs one line per entry does not wait for the log's socket. Lines are
// written in the order they were posted, each through syslogLine (the
// observer sees it as usual), and every one is written before flush() or the
// destructor returns. Failure rule: when the writer thread cannot be
// started, lines are written on the posting thread, as syslogLine would.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host/export.h"

namespace vfhost {

class VF_EXPORT SyslogQueue {
 public:
  SyslogQueue() = default;
  // Writes what is still queued, then joins the writer.
  ~SyslogQueue();
  SyslogQueue(const SyslogQueue&) = delete;
  SyslogQueue& operator=(const SyslogQueue&) = delete;

  // Formats the line now (format is a fixed text of the caller's) and queues
  // it; the writer starts with the first line. Any thread; the order is that
  // of the calls.
  void post(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Returns once every line posted before the call has been written. Any
  // thread.
  void flush();

 private:
  struct Line {
    int priority;
    std::string text;
  };
  void write(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable written_;
  std::deque<Line> queue_;
  unsigned long long posted_ = 0;
  unsigned long long done_ = 0;
  bool writerWaiting_ = false;
  bool noWriter_ = false;
  std::jthread writer_;
};

}  // namespace vfhost
