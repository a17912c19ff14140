// SPDX-License-Identifier: MIT
#include "host/logging/syslog_line.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "host/base/format.h"
#include "host/logging/journal.h"

namespace vfhost {

namespace {

struct ObserverSlot {
  std::mutex mutex;
  SyslogObserver observer;
};

ObserverSlot& slot() {
  static ObserverSlot instance;
  return instance;
}

std::atomic<bool> batchedAllowed{false};

}  // namespace

void syslogLine(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A format that cannot be applied still leaves a (blank) line in the log.
  std::string line = formatStringV(format, args).value_or(std::string());
  va_end(args);

  observeSyslogLine(priority, line);
  ::syslog(priority, "%s", line.c_str());
  noteLoggedLines(priority, 1);
}

void observeSyslogLine(int priority, const std::string& line) {
  // A copy, called outside the lock: an observer may log or swap itself.
  SyslogObserver observer;
  {
    std::lock_guard lock(slot().mutex);
    observer = slot().observer;
  }
  if (observer) observer(priority, line);
}

void allowBatchedSyslog(bool allowed) { batchedAllowed.store(allowed); }

bool batchedSyslogAllowed() { return batchedAllowed.load(); }

void setSyslogObserver(SyslogObserver observer) {
  {
    std::lock_guard lock(slot().mutex);
    slot().observer.swap(observer);
  }
  // The previous observer is let go here, outside the lock.
}

}  // namespace vfhost
