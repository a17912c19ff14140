// SPDX-License-Identifier: MIT
#include "host/logging/syslog_queue.h"

#include <algorithm>
#include <cstdarg>
#include <utility>

#include "host/base/format.h"
#include "host/logging/syslog_line.h"
#include "host/logging/syslog_wire.h"

namespace vfhost {

SyslogQueue::~SyslogQueue() {
  flush();
  if (writer_.joinable()) {
    writer_.request_stop();
    wake_.notify_all();
    writer_.join();
  }
}

void SyslogQueue::post(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A line that cannot be formatted is written empty, as syslogLine does.
  std::string text = formatStringV(format, args).value_or(std::string());
  va_end(args);
  const std::size_t w = weight(text);
  std::unique_lock lock(mutex_);
  if (!direct_ && !writer_.joinable() && !noWriter_) {
    try {
      writer_ = std::jthread([this](std::stop_token stop) { write(stop); });
    } catch (...) {
      noWriter_ = true;
    }
  }
  if (direct_ || noWriter_) {
    // In order still: the lock is held while the line is written.
    syslogLine(priority, "%s", text.c_str());
    return;
  }
  // Full: the writer holds lines, so it is busy and tells when its batch
  // is written. An empty backlog takes any line, however large.
  const auto room = [&] { return backlogBytes_ == 0 || backlogBytes_ + w <= bound_; };
  if (!room()) {
    ++waitingForRoom_;
    if (writerWaiting_) wake_.notify_one();  // a gathering writer writes at once
    written_.wait(lock, room);
    --waitingForRoom_;
  }
  queue_.push_back({priority, std::move(text)});
  ++posted_;
  backlogBytes_ += w;
  peak_.lines = std::max(peak_.lines, static_cast<std::size_t>(posted_ - done_));
  peak_.bytes = std::max(peak_.bytes, backlogBytes_);
  // An idle writer is woken to start gathering, a gathering one once the
  // burst is full; a busy one takes the line with the rest.
  const bool wake = writerWaiting_ && ((writerIdle_ && queue_.size() == 1) || burstReady());
  lock.unlock();
  if (wake) wake_.notify_one();
}

void SyslogQueue::flush() {
  std::unique_lock lock(mutex_);
  const unsigned long long target = posted_;
  if (done_ >= target) return;
  ++flushing_;
  if (writerWaiting_) wake_.notify_one();  // a gathering writer writes at once
  written_.wait(lock, [&] { return done_ >= target; });
  --flushing_;
}

SyslogQueue::Backlog SyslogQueue::peakBacklogForTesting() {
  std::lock_guard lock(mutex_);
  return peak_;
}

void SyslogQueue::write(std::stop_token stop) {
  SyslogWire wire(socketPath_);
  std::vector<Line> lines;
  std::unique_lock lock(mutex_);
  for (;;) {
    writerWaiting_ = true;
    writerIdle_ = true;
    const bool any = wake_.wait(lock, stop, [this] { return !queue_.empty(); });
    writerIdle_ = false;
    if (any) {
      const auto deadline = std::chrono::steady_clock::now() + burstDelay_;
      (void)wake_.wait_until(lock, stop, deadline, [this] { return burstReady(); });
    }
    writerWaiting_ = false;
    if (!any) return;  // stopped with nothing queued: flush() ran before
    lines.swap(queue_);
    lock.unlock();
    wire.write(lines);
    std::size_t bytes = 0;
    for (const Line& line : lines) bytes += weight(line.text);
    const std::size_t n = lines.size();
    lines.clear();
    lock.lock();
    done_ += n;
    backlogBytes_ -= bytes;
    // Flushers and posters waiting for room alike.
    written_.notify_all();
  }
}

}  // namespace vfhost
