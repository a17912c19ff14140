/*
 * Formats each log line once, so that the observer and syslog(3) get the same text. The observer
 * sits in one process-wide slot, whose mutex is held just long enough to copy or swap it.
 */
#include "host/syslog_line.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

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

__attribute__((format(printf, 1, 0))) std::string formatLine(const char* format, va_list args) {
  char stackBuffer[512];
  va_list again;
  // The first vsnprintf uses args up, so the second pass needs a list of its own.
  va_copy(again, args);
  int needed = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, args);
  std::string line;
  if (needed < 0) {
    va_end(again);
    return line;
  }
  // The count leaves out the terminator: 511 characters fit the 512 bytes, while 512 would lose
  // the last one and take the second pass.
  if (static_cast<std::size_t>(needed) < sizeof stackBuffer) {
    line.assign(stackBuffer, static_cast<std::size_t>(needed));
  } else {
    line.resize(static_cast<std::size_t>(needed));
    std::vsnprintf(line.data(), line.size() + 1, format, again);
  }
  va_end(again);
  return line;
}

}  // namespace

void syslogLine(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = formatLine(format, args);
  va_end(args);

  // A copy, called outside the lock: an observer may log or swap itself.
  SyslogObserver observer;
  {
    std::lock_guard lock(slot().mutex);
    observer = slot().observer;
  }
  if (observer) observer(priority, line);
  ::syslog(priority, "%s", line.c_str());
}

void setSyslogObserver(SyslogObserver observer) {
  {
    std::lock_guard lock(slot().mutex);
    slot().observer.swap(observer);
  }
  // The previous observer is let go here, outside the lock.
}

}  // namespace vfhost
