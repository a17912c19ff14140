// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

#include "host/export.h"

namespace vfhost {

// The legacy system log. The format is always a fixed text of the caller's;
// the line is formatted once, handed to the observer (when one is set) and
// written with syslog(priority, "%s", line).
VF_EXPORT void syslogLine(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The seam through which tests see every line and its priority. Lines still
// go to syslog(3) while an observer is set. Set it before the lines of
// interest are written; setting it is thread-safe.
using SyslogObserver = std::function<void(int priority, const std::string& line)>;
VF_EXPORT void setSyslogObserver(SyslogObserver observer);

}  // namespace vfhost
