// SPDX-License-Identifier: MIT
#include "host/logging/syslog_wire.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/logging/syslog_line.h"
#include "host/base/test_dir.h"

namespace vfhost {
namespace {

constexpr const char* kLog = "/dev/log";

// A receiver bound at path; -1 when it cannot be had.
int bindAt(const char* path, int type) {
  int sock = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(sock, 4) != 0)) {
    if (sock >= 0) ::close(sock);
    return -1;
  }
  return sock;
}

// Everything already queued at a datagram receiver (a unix datagram is
// there once its send returns).
std::vector<std::string> drain(int sock) {
  std::vector<std::string> out;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
    out.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The time stamp ("Mmm dd hh:mm:ss" after "<PRI>") as "T": two writers a
// second apart send the same bytes otherwise.
std::string untimed(std::string d) {
  const std::size_t at = d.find('>');
  if (at != std::string::npos && d.size() >= at + 16) d.replace(at + 1, 15, "T");
  return d;
}

using Writer = std::function<void(int priority, const std::string& text)>;

void viaSyslog(int priority, const std::string& text) { ::syslog(priority, "%s", text.c_str()); }

// A wire of its own per scenario, as syslog(3) starts unconnected after
// closelog().
struct WireWriter {
  SyslogWire wire;
  void operator()(int priority, const std::string& text) { wire.write({{priority, text}}); }
};

// The same lines through syslog(3) and through the wire, each pair sent
// within one second, come out as the same bytes; a priority syslog(3)
// treats on its own terms (no facility, stray bits) and a masked-out level
// too. Repeated when a second boundary fell between the two.
TEST(SyslogWire, SendsTheBytesSyslogSends) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([](std::string& report) {
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      report = "no tmpfs over /dev";
      return testing::kChildSkip;
    }
    const int sock = bindAt(kLog, SOCK_DGRAM);
    if (sock < 0) return 1;
    struct Case {
      int priority;
      std::string text;
    };
    const std::vector<Case> cases = {
        {118, "Cache cleanup: /home/u/.cache/thumbnails/normal/a.png"},
        {118, "Cache cleanup: /h/100% %s %n"},
        {118, "Cache cleanup: /h/caf\xc3\xa9 \xe2\x9c\x93"},
        {118, ""},
        {118, std::string(3000, 'y')},
        {LOG_USER | LOG_ERR, "user facility"},
        {LOG_DEBUG, "no facility"},
        {118 | 0x400, "stray bits"},
    };
    SyslogWire wire;
    for (int mask : {LOG_UPTO(LOG_DEBUG), LOG_UPTO(LOG_NOTICE)}) {
      (void)::setlogmask(mask);
      for (const Case& c : cases) {
        std::vector<std::string> ours, theirs;
        for (int attempt = 0; attempt < 3; ++attempt) {
          const std::time_t before = std::time(nullptr);
          ::syslog(c.priority, "%s", c.text.c_str());
          theirs = drain(sock);
          wire.write({{c.priority, c.text}});
          ours = drain(sock);
          if (std::time(nullptr) == before) break;
        }
        if (ours != theirs) {
          report += "priority " + std::to_string(c.priority) + " mask " + std::to_string(mask) + ": syslog sent [" +
                    (theirs.empty() ? "" : theirs[0]) + "] (" + std::to_string(theirs.size()) + "), the wire [" +
                    (ours.empty() ? "" : ours[0]) + "] (" + std::to_string(ours.size()) + "); ";
        }
      }
    }
    // A batch comes out as its lines, in order.
    (void)::setlogmask(LOG_UPTO(LOG_DEBUG));
    std::vector<SyslogWire::Line> batch;
    for (int i = 0; i < 600; ++i) batch.push_back({118, "Cache cleanup: /h/" + std::to_string(i)});
    // 600 lines are more than the receiver's queue holds: it reads while
    // the wire waits for room.
    pid_t reader = ::fork();
    if (reader == 0) {
      // Reads all of them whatever comes, so that the wire never waits for
      // a reader that has given up.
      timeval timeout{5, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char buffer[512];
      bool inOrder = true;
      for (int i = 0; i < 600; ++i) {
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        const std::string tail = ": Cache cleanup: /h/" + std::to_string(i);
        if (n < 0) ::_exit(1);
        if (std::string(buffer, static_cast<std::size_t>(n)).find(tail) == std::string::npos) inOrder = false;
      }
      ::_exit(inOrder ? 0 : 1);
    }
    wire.write(batch);
    int status = 0;
    ::waitpid(reader, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "the batch did not arrive whole and in order; ";
    return report.empty() ? 0 : 1;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// What the log gets when it is missing, refuses, restarts or listens on a
// stream socket: syslog(3) and the wire, each in the same scenario, deliver
// the same (time stamps aside).
struct Scenario {
  const char* name;
  // Runs the scenario with the writer; returns what each receiver got, in
  // order, one text per receiver.
  std::function<std::string(const Writer&)> run;
};
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

std::string joined(const std::vector<std::string>& datagrams) {
  std::string out;
  for (const std::string& d : datagrams) out += untimed(d) + "|";
  return out;
}

const Scenario kScenarios[] = {
    {"no_log_then_a_log",
     [](const Writer& write) {
       write(118, "lost");
       const int sock = bindAt(kLog, SOCK_DGRAM);
       write(118, "taken");
       std::string got = joined(drain(sock));
       ::close(sock);
       ::unlink(kLog);
       return got;
     }},
    {"refused_then_a_log",
     [](const Writer& write) {
       ::close(bindAt(kLog, SOCK_DGRAM));  // a socket file nobody listens on
       write(118, "lost");
       ::unlink(kLog);
       const int sock = bindAt(kLog, SOCK_DGRAM);
       write(118, "taken");
       std::string got = joined(drain(sock));
       ::close(sock);
       ::unlink(kLog);
       return got;
     }},
    {"restarted_log",
     [](const Writer& write) {
       int sock = bindAt(kLog, SOCK_DGRAM);
       write(118, "first");
       std::string got = joined(drain(sock)) + " / ";
       ::close(sock);
       ::unlink(kLog);
       sock = bindAt(kLog, SOCK_DGRAM);
       write(118, "second");
       got += joined(drain(sock));
       ::close(sock);
       ::unlink(kLog);
       return got;
     }},
    {"stream_log",
     [](const Writer& write) {
       const int listener = bindAt(kLog, SOCK_STREAM);
       std::string got;
       pid_t child = ::fork();
       if (child == 0) {
         write(118, "one");
         write(118, "two");
         ::_exit(0);
       }
       const int peer = ::accept(listener, nullptr, nullptr);
       timeval timeout{5, 0};
       ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
       char buffer[512];
       for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
       ::waitpid(child, nullptr, 0);
       ::close(peer);
       ::close(listener);
       ::unlink(kLog);
       // Records end in a NUL; each stamped record made comparable.
       std::string out;
       for (std::size_t at = 0; at < got.size();) {
         std::size_t end = got.find('\0', at);
         if (end == std::string::npos) end = got.size();
         out += untimed(got.substr(at, end - at)) + (end < got.size() ? "\\0" : "") + "|";
         at = end + 1;
       }
       return out;
     }},
};

class SyslogWireFailures : public ::testing::TestWithParam<Scenario> {};

TEST_P(SyslogWireFailures, BehavesAsSyslog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const Scenario& s = GetParam();
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([&](std::string& report) {
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      report = "no tmpfs over /dev";
      return testing::kChildSkip;
    }
    ::closelog();
    const std::string theirs = s.run(viaSyslog);
    ::closelog();
    WireWriter wire;
    const std::string ours = s.run(std::ref(wire));
    if (theirs.empty()) report += "the scenario delivered nothing through syslog; ";
    if (ours != theirs) report += "syslog: " + theirs + "\nwire:   " + ours;
    return report.empty() ? 0 : 1;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

INSTANTIATE_TEST_SUITE_P(Log, SyslogWireFailures, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// The observer sees every line, in order, whatever the log does with it.
TEST(SyslogWire, EveryLineReachesTheObserver) {
  std::vector<std::string> seen;
  setSyslogObserver([&](int priority, const std::string& line) { seen.push_back(std::to_string(priority) + line); });
  const testing::TestDir dir;
  SyslogWire wire(dir.path() + "/no-log-here");
  wire.write({{118, "a"}, {LOG_USER | LOG_DEBUG, "b"}, {118, "c"}});
  setSyslogObserver(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"118a", "15b", "118c"}));
}

}  // namespace
}  // namespace vfhost
