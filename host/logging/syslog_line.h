// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

#include "host/base/export.h"

// The legacy system log, syslog(3). Failure rule: a line is never refused
// to its caller; one whose format cannot be applied is written blank, and
// one the log does not take is lost, as syslog(3) has it. Nothing throws but
// the observer and std::bad_alloc.
namespace vfhost {

// The format is always a fixed text of the caller's; the line is formatted
// once, handed to the observer (when one is set) and written with
// syslog(priority, "%s", line). Any thread.
VF_EXPORT void syslogLine(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Sees every line and its priority, on the thread that writes it: the
// cleanup command echoes the lines with it, tests capture them. Lines still
// go to syslog(3) while an observer is set. Set it before the lines of
// interest are written; any thread. An empty observer removes the one set.
using SyslogObserver = std::function<void(int priority, const std::string& line)>;
VF_EXPORT void setSyslogObserver(SyslogObserver observer);

// Lets the batched writer (host/logging/syslog_queue.h, host/logging/syslog_wire.h) send
// the lines itself, as a process that never called openlog(3) would: only a
// program that never does may allow it, and this package's own commands do,
// at their start. Left off, as in any other host, every line goes through
// syslog(3) and so carries whatever identity, options and facility the
// host gave openlog. Before the first queue is made (a queue decides once,
// when it is made); any thread.
VF_EXPORT void allowBatchedSyslog(bool allowed);
[[nodiscard]] VF_EXPORT bool batchedSyslogAllowed();

// Hands a formatted line to the observer, when one is set, and nothing else:
// for writers that send the line to the log themselves (host/logging/syslog_wire.h).
// Any thread.
VF_EXPORT void observeSyslogLine(int priority, const std::string& line);

}  // namespace vfhost
