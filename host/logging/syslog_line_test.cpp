// SPDX-License-Identifier: MIT
#include "host/logging/syslog_line.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/base/test_dir.h"

namespace vfhost {
namespace {

// Checks syslogLine at its two outlets: the process-wide observer, and the datagram syslog(3)
// sends. The fixture's observer runs on the thread that logs, so seen is filled by the time
// syslogLine returns and can be read without waiting. The wire test sets no observer; its child
// process logs to a socket of its own and hands what arrived back as text for the parent to judge.
struct Seen {
  int priority;
  std::string line;
};

class SyslogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setSyslogObserver([this](int priority, const std::string& line) {
      std::lock_guard lock(mutex);
      seen.push_back({priority, line});
    });
  }
  // The observer captures this but lives in a process-wide slot, so it must be removed before the
  // fixture is destroyed.
  void TearDown() override { setSyslogObserver(nullptr); }

  std::mutex mutex;
  std::vector<Seen> seen;
};

TEST_F(SyslogLineTest, ObserverSeesPriorityAndFormattedLine) {
  syslogLine(118, "Cache cleanup: %s", "/home/u/.cache/x");
  syslogLine(LOG_DEBUG, "fixed text");
  // An argument is never read as a format.
  syslogLine(118, "Deferred item: %s", "%s %n %x%%");
  std::string longArgument(10000, 'a');
  syslogLine(115, "%s", longArgument.c_str());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].priority, 118);
  EXPECT_EQ(seen[0].line, "Cache cleanup: /home/u/.cache/x");
  EXPECT_EQ(seen[1].priority, LOG_DEBUG);
  EXPECT_EQ(seen[1].line, "fixed text");
  EXPECT_EQ(seen[2].line, "Deferred item: %s %n %x%%");
  EXPECT_EQ(seen[3].priority, 115);
  EXPECT_EQ(seen[3].line, longArgument);
}

TEST_F(SyslogLineTest, ObserverMayLogAndReplaceItself) {
  setSyslogObserver([this](int priority, const std::string& line) {
    // The running observer is a copy held by observeSyslogLine, so replacing the slot's one does
    // not destroy it mid-call. "outer" reaches only this first observer, which records nothing
    // itself; its nested line goes to the new one, hence two entries after two calls.
    setSyslogObserver([this](int p, const std::string& l) {
      std::lock_guard lock(mutex);
      seen.push_back({p, l});
    });
    syslogLine(priority, "inner after %s", line.c_str());
  });
  syslogLine(118, "outer");
  syslogLine(118, "next");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].line, "inner after outer");
  EXPECT_EQ(seen[1].line, "next");
  setSyslogObserver(nullptr);
  syslogLine(118, "unseen");
  EXPECT_EQ(seen.size(), 2u);
}

// The line on the wire: a datagram socket at /dev/log in a private mount
// namespace, in a forked child.
TEST(SyslogLineWire, WritesTheLineAtItsPriority) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([](std::string& report) {
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      report = "no tmpfs over /dev: " + std::string(std::strerror(errno));
      return testing::kChildSkip;
    }
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // Returns 0 all the same: the parent's check for "got: " then fails and prints this text.
      report = "fail: bind";
      return 0;
    }
    // A line that never arrives ends recv after five seconds instead of hanging the child.
    timeval timeout{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::closelog();
    // With any inherited log connection closed, this call connects afresh and finds the socket
    // bound above.
    syslogLine(118, "Cache cleanup: %s", "/a b/%s %n");
    char buffer[2048];
    ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    report = n < 0 ? "fail: nothing received" : "got: " + std::string(buffer, static_cast<std::size_t>(n));
    return 0;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  const std::string& report = out.message;
  ASSERT_EQ(report.rfind("got: ", 0), 0u) << report;
  std::string datagram = report.substr(5);
  EXPECT_EQ(datagram.rfind("<118>", 0), 0u) << datagram;
  // Only the two ends are compared, since syslog(3) puts a timestamp and program tag between them.
  const std::string tail = ": Cache cleanup: /a b/%s %n";
  ASSERT_GE(datagram.size(), tail.size());
  EXPECT_EQ(datagram.substr(datagram.size() - tail.size()), tail) << datagram;
}

}  // namespace
}  // namespace vfhost
