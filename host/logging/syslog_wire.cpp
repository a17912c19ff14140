// SPDX-License-Identifier: MIT
#include "host/logging/syslog_wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/logging/journal.h"
#include "host/logging/syslog_line.h"

namespace vfhost {

namespace {

// sendmmsg takes at most UIO_MAXIOV (1024) messages a call; the log's queue
// holds far fewer, so larger chunks would only block longer in one call.
constexpr std::size_t kChunk = 256;

// What syslog(3) sends on its own terms: only a level and an explicit
// facility, with no other bits (it logs an error line for those and masks
// them; a missing facility takes openlog's, which this process never sets
// but another library could).
bool sentAsIs(int priority) {
  return (priority & ~(LOG_PRIMASK | LOG_FACMASK)) == 0 && LOG_FAC(priority) != 0;
}

}  // namespace

namespace {

// The time stamp syslog(3) puts after the priority: the C locale's "%h %e
// %T " (whatever the process's locale), in the local time zone; "" when the
// time cannot be converted.
std::string stampOf(long long now) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11) return {};
  char out[32];
  const int n = std::snprintf(out, sizeof out, "%s %2d %02d:%02d:%02d ", kMonths[tm.tm_mon], tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof out) return {};
  return std::string(out, static_cast<std::size_t>(n));
}

// "<PRI>" STAMP IDENT ": " TEXT; "" without a stamp.
std::string datagramWith(int priority, const std::string& stamp, const std::string& text) {
  if (stamp.empty()) return {};
  std::string out = "<" + std::to_string(priority) + ">";
  out += stamp;
  out += program_invocation_short_name;
  out += ": ";
  out += text;
  return out;
}

}  // namespace

std::string SyslogWire::datagram(int priority, const std::string& text, long long now) {
  return datagramWith(priority, stampOf(now), text);
}

bool SyslogWire::connect() {
  // As syslog(3): the type that worked last first, the other one when the
  // log listens on that.
  for (int attempt = 0; attempt < 2; ++attempt) {
    socket_.reset(::socket(AF_UNIX, (stream_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    if (!socket_) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
      socket_.reset();
      return false;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    const int error = errno;
    socket_.reset();
    if (error != EPROTOTYPE) return false;
    stream_ = !stream_;
  }
  return false;
}

std::size_t SyslogWire::sendFrom(const std::vector<std::string>& datagrams, std::size_t begin) {
  const std::size_t count = std::min(kChunk, datagrams.size() - begin);
  mmsghdr messages[kChunk];
  iovec parts[kChunk];
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& d = datagrams[begin + i];
    // A stream log takes the terminating NUL as the record's end.
    parts[i] = iovec{const_cast<char*>(d.data()), d.size() + (stream_ ? 1 : 0)};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int sent = ::sendmmsg(socket_.get(), messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

void SyslogWire::write(const std::vector<Line>& lines) {
  // One stamp for the whole call, converted once.
  const std::string stamp = stampOf(static_cast<long long>(std::time(nullptr)));
  std::vector<std::string> datagrams;
  datagrams.reserve(lines.size());
  std::vector<int> priorities;  // each datagram's, counted once it is sent (host/logging/journal.h)
  priorities.reserve(lines.size());
  const int mask = ::setlogmask(0);  // 0 reads the mask without changing it
  auto sendAll = [this, &datagrams, &priorities] {
    for (std::size_t next = 0; next < datagrams.size();) {
      if (!socket_ && !connect()) {
        ++next;  // no log there: lost, and the next line tries again
        continue;
      }
      const std::size_t sent = sendFrom(datagrams, next);
      next += sent;
      if (sent > 0) continue;
      // The line at next failed: the log may have gone down; one reconnect
      // and one more try, then it is lost and the socket closed, as
      // syslog(3) does.
      socket_.reset();
      const std::string& d = datagrams[next];
      if (!connect() || ::send(socket_.get(), d.data(), d.size() + (stream_ ? 1 : 0), MSG_NOSIGNAL) < 0) {
        socket_.reset();
      }
      ++next;
    }
    for (const int priority : priorities) noteLoggedLines(priority, 1);
    datagrams.clear();
    priorities.clear();
  };
  for (const Line& line : lines) {
    observeSyslogLine(line.priority, line.text);
    std::string d = sentAsIs(line.priority) ? datagramWith(line.priority, stamp, line.text) : std::string();
    if (d.empty()) {
      sendAll();  // keeps its place in the order
      ::syslog(line.priority, "%s", line.text.c_str());
      noteLoggedLines(line.priority, 1);
      continue;
    }
    if ((LOG_MASK(LOG_PRI(line.priority)) & mask) == 0) continue;  // masked out, as syslog(3) drops it
    datagrams.push_back(std::move(d));
    priorities.push_back(line.priority);
  }
  sendAll();
}

}  // namespace vfhost
