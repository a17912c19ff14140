// SPDX-License-Identifier: MIT
#include "host/logging/syslog_queue.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/logging/syslog_line.h"
#include "host/base/test_dir.h"

namespace vfhost {
namespace {

// The queue's own writer is what these tests are about: allowed here as
// this package's commands allow it.
class SyslogQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { allowBatchedSyslog(true); }
  void TearDown() override {
    setSyslogObserver(nullptr);
    allowBatchedSyslog(false);
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST_F(SyslogQueueTest, WritesEveryLineInOrderBeforeItEnds) {
  setSyslogObserver([this](int priority, const std::string& line) {
    std::lock_guard lock(mutex);
    seen.push_back(std::to_string(priority) + " " + line);
  });
  constexpr int kLines = 5000;
  {
    SyslogQueue queue;
    for (int i = 0; i < kLines; ++i) queue.post(118, "Cache cleanup: %s/%d", "/h/%s", i);
    queue.flush();
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLines)) << "flush waits for the writer";
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], "118 Cache cleanup: /h/%s/" + std::to_string(i));
    seen.clear();
    queue.post(115, "last");
  }
  ASSERT_EQ(seen.size(), 1u) << "the destructor writes what is left";
  EXPECT_EQ(seen[0], "115 last");
}

// The writer gathers lines into bursts, but a flush writes a part-filled
// burst at once, and a line nobody flushes still goes once the delay is up.
TEST_F(SyslogQueueTest, APartBurstGoesOnFlushOrAfterTheDelay) {
  std::atomic<int> written{0};
  setSyslogObserver([&](int, const std::string&) { ++written; });
  {
    SyslogQueue flushed(SyslogQueue::kDefaultBacklogBytes, 1000, std::chrono::hours(1));
    for (int i = 0; i < 3; ++i) flushed.post(118, "line %d", i);
    auto flushing = std::async(std::launch::async, [&] { flushed.flush(); });
    EXPECT_EQ(flushing.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "flush waited for the delay";
    EXPECT_EQ(written.load(), 3);
  }
  SyslogQueue delayed(SyslogQueue::kDefaultBacklogBytes, 1000, std::chrono::milliseconds(20));
  delayed.post(118, "alone");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (written.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(written.load(), 4) << "a lone line waited for a burst that never filled";
}

// The posting thread goes on while the log cannot take lines, as long as
// the backlog has room (1,000 short lines are far below the default bound);
// a plain syslogLine on the same stalled log would wait (the control).
TEST_F(SyslogQueueTest, PostingDoesNotWaitForAStalledLog) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> written{0};
  setSyslogObserver([&](int, const std::string&) {
    released.wait();
    ++written;
  });
  auto control = std::async(std::launch::async, [] { syslogLine(118, "control"); });
  EXPECT_EQ(control.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the stall does not hold a direct write up";
  SyslogQueue queue;
  auto posting = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) queue.post(118, "line %d", i);
  });
  EXPECT_EQ(posting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LE(written.load(), 0);
  release.set_value();
  control.wait();
  queue.flush();
  EXPECT_EQ(written.load(), 1001);
}

// A receiver bound at /dev/log of the child's private mount namespace (a
// tmpfs over /dev); -1, with the reason in report, when there is none.
int bindDevLog(std::string& report, int receiveBuffer) {
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    report = "no tmpfs over /dev: " + std::string(std::strerror(errno));
    return -1;
  }
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    report = "bind failed";
    return -1;
  }
  if (receiveBuffer > 0) ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  timeval timeout{5, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::closelog();
  return sock;
}

// Reads lines datagrams, each "<118>...: Cache cleanup: /h/I" for I in
// order, pausing every pauseEvery of them when pauseEvery is not 0; what is
// wrong goes to report.
void receiveInOrder(int sock, int lines, int pauseEvery, std::string& report) {
  char buffer[2048];
  for (int i = 0; i < lines; ++i) {
    if (pauseEvery != 0 && i % pauseEvery == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n < 0) {
      report += "missing line " + std::to_string(i) + "; ";
      return;
    }
    const std::string datagram(buffer, static_cast<std::size_t>(n));
    const std::string tail = ": Cache cleanup: /h/" + std::to_string(i);
    if (datagram.rfind("<118>", 0) != 0 || datagram.size() < tail.size() ||
        datagram.substr(datagram.size() - tail.size()) != tail) {
      report += "line " + std::to_string(i) + " was " + datagram + "; ";
      return;
    }
  }
}

// On the wire: the datagrams at a /dev/log of a private mount namespace come
// in the order posted.
TEST(SyslogQueueWire, DatagramsArriveInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([](std::string& report) {
    allowBatchedSyslog(true);  // the child's own
    const int sock = bindDevLog(report, 4 << 20);
    if (sock < 0) return report.rfind("no tmpfs", 0) == 0 ? testing::kChildSkip : 1;
    constexpr int kLines = 200;
    std::thread reader([&] { receiveInOrder(sock, kLines, 0, report); });
    {
      SyslogQueue queue;
      for (int i = 0; i < kLines; ++i) queue.post(118, "Cache cleanup: /h/%d", i);
    }
    reader.join();
    return report.empty() ? 0 : 1;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// A log that reads slowly and a poster that posts as fast as it can: the
// backlog stays within its bound, and every line arrives, in order. The
// unbounded row is the control: the same slow log makes its backlog grow far
// past that bound.
struct SlowLogCase {
  const char* name;
  std::size_t bound;
  bool bounded;
};
void PrintTo(const SlowLogCase& c, std::ostream* out) { *out << c.name; }

class SyslogQueueSlowLog : public ::testing::TestWithParam<SlowLogCase> {};

TEST_P(SyslogQueueSlowLog, BacklogStaysBoundedAndNothingIsLost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  constexpr std::size_t kBound = 16 << 10;
  const SlowLogCase c = GetParam();
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([&](std::string& report) {
    allowBatchedSyslog(true);  // the child's own
    const int sock = bindDevLog(report, 0);
    if (sock < 0) return report.rfind("no tmpfs", 0) == 0 ? testing::kChildSkip : 1;
    constexpr int kLines = 20000;
    std::thread reader([&] { receiveInOrder(sock, kLines, 64, report); });
    SyslogQueue::Backlog peak;
    {
      SyslogQueue queue(c.bound);
      for (int i = 0; i < kLines; ++i) queue.post(118, "Cache cleanup: /h/%d", i);
      queue.flush();
      peak = queue.peakBacklogForTesting();
    }
    reader.join();
    const std::string figures =
        "peak " + std::to_string(peak.lines) + " lines, " + std::to_string(peak.bytes) + " bytes; ";
    if (c.bounded && peak.bytes > c.bound) report += "over the bound: " + figures;
    if (!c.bounded && peak.bytes <= 4 * kBound) report += "the slow log did not back up: " + figures;
    return report.empty() ? 0 : 1;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

INSTANTIATE_TEST_SUITE_P(Bounds, SyslogQueueSlowLog,
                         ::testing::Values(SlowLogCase{"bounded", 16 << 10, true},
                                           SlowLogCase{"unbounded_control", static_cast<std::size_t>(-1), false}),
                         [](const ::testing::TestParamInfo<SlowLogCase>& info) { return std::string(info.param.name); });

// A line larger than the whole bound still goes (alone), and the ones
// around it keep their order.
TEST_F(SyslogQueueTest, ALineLargerThanTheBoundStillGoes) {
  setSyslogObserver([this](int, const std::string& line) {
    std::lock_guard lock(mutex);
    seen.push_back(line.size() > 100 ? "long " + std::to_string(line.size()) : line);
  });
  {
    SyslogQueue queue(64);
    queue.post(118, "a");
    queue.post(118, "%s", std::string(4096, 'x').c_str());
    queue.post(118, "b");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "long 4096", "b"}));
}

}  // namespace
}  // namespace vfhost
