// SPDX-License-Identifier: MIT
#pragma once

// Many legacy log lines sent to the log socket in one system call, byte for
// byte as syslog(3) sends them in a process that never calls openlog (its
// identifier the program's short name, facility user, no options): a log
// reader that has fallen asleep is woken once per batch instead of once per
// line. For a process that allowed it (allowBatchedSyslog,
// host/logging/syslog_line.h) and so never calls openlog. Failure rule: as syslog(3)'s: a line the log does not take is lost,
// nothing is reported, a vanished or restarted log is reconnected to, and
// nothing throws but std::bad_alloc.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "host/base/export.h"
#include "host/base/unique_fd.h"

namespace vfhost {

class VF_EXPORT SyslogWire {
 public:
  struct Line {
    int priority;
    std::string text;
  };

  // socketPath is where the log listens; the system's log is "/dev/log".
  explicit SyslogWire(std::string socketPath = "/dev/log") : path_(std::move(socketPath)) {}
  SyslogWire(const SyslogWire&) = delete;
  SyslogWire& operator=(const SyslogWire&) = delete;

  // Hands each line to the syslogLine observer, then sends them in order,
  // each stamped with the time of this call's formatting. What syslog(3)
  // would do differently (a priority outside the user-visible levels and
  // facilities) goes through syslog(3) itself, in its place in the order.
  // Blocks while the log's queue is full, as syslog(3) does. One thread at a
  // time.
  void write(const std::vector<Line>& lines);

  // The datagram syslog(3) would send for text at priority at the time
  // stamp now (seconds since the epoch, the local time zone): "<PRI>Mmm dd
  // hh:mm:ss IDENT: TEXT"; empty when the time has no local form. Any
  // thread.
  [[nodiscard]] static std::string datagram(int priority, const std::string& text, long long now);

 private:
  // Sends datagrams from begin on, up to a chunk, in one call; gives how
  // many the log took (0: the one at begin failed).
  std::size_t sendFrom(const std::vector<std::string>& datagrams, std::size_t begin);
  // A new socket connected to the log, as syslog(3) opens it; false when
  // there is no log to connect to.
  bool connect();

  const std::string path_;
  UniqueFd socket_;
  bool stream_ = false;  // the log listens on a stream socket: each line ends in a NUL
};

}  // namespace vfhost
