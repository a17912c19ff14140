// SPDX-License-Identifier: MIT
#include "host/syslog_queue.h"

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
#include <vector>

#include <gtest/gtest.h>

#include "host/syslog_line.h"
#include "host/test_dir.h"

namespace vfhost {
namespace {

// The lines the observer saw, behind a mutex because it runs on the queue's writer thread while
// the test body reads them.
class SyslogQueueTest : public ::testing::Test {
 protected:
  // The observers capture the fixture or a test's locals, so none may stay set once the test is
  // over.
  void TearDown() override { setSyslogObserver(nullptr); }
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
    // The second %s is in an argument, not in the format: it must come out unchanged, which fails
    // if the finished line is ever used as a format again.
    for (int i = 0; i < kLines; ++i) queue.post(118, "Cache cleanup: %s/%d", "/h/%s", i);
    queue.flush();
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLines)) << "flush waits for the writer";
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], "118 Cache cleanup: /h/%s/" + std::to_string(i));
    // Emptied so that what is seen after the scope can only be the line posted next, which no
    // flush() covers.
    seen.clear();
    queue.post(115, "last");
  }
  // Read without the lock: the queue's destructor has joined the writer, the only other thread
  // that touched it.
  ASSERT_EQ(seen.size(), 1u) << "the destructor writes what is left";
  EXPECT_EQ(seen[0], "115 last");
}

// The posting thread goes on while the log cannot take lines; a plain
// syslogLine on the same stalled log would wait (the control).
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
    // With a Line of 40 bytes, 1000 of these weigh about 48 KB, far below the default bound of 1
    // MiB, so post() never has to wait for room.
    for (int i = 0; i < 1000; ++i) queue.post(118, "line %d", i);
  });
  // EXPECT, not ASSERT: returning here would skip set_value() and hang in the queue's destructor,
  // which joins a writer still waiting for the release.
  EXPECT_EQ(posting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LE(written.load(), 0);
  release.set_value();
  // flush() covers the queue's lines alone; the control's direct write is waited for separately,
  // which makes 1000 + 1 below.
  control.wait();
  queue.flush();
  EXPECT_EQ(written.load(), 1001);
}

// On the wire: the datagrams at a /dev/log of a private mount namespace come
// in the order posted.
TEST(SyslogQueueWire, DatagramsArriveInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([](std::string& report) {
    // The empty tmpfs hides the system's /dev inside this namespace, so /dev/log can be bound here
    // without touching the real one.
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      report = "no tmpfs over /dev: " + std::string(std::strerror(errno));
      return testing::kChildSkip;
    }
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      report = "bind failed";
      return 1;
    }
    int size = 4 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // A lost datagram makes recv fail after five seconds, so that the reader reports it instead of
    // blocking the join.
    timeval timeout{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::closelog();
    constexpr int kLines = 200;
    std::thread reader([&] {
      char buffer[2048];
      for (int i = 0; i < kLines; ++i) {
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n < 0) {
          report += "missing line " + std::to_string(i) + "; ";
          return;
        }
        const std::string datagram(buffer, static_cast<std::size_t>(n));
        const std::string tail = ": Cache cleanup: /h/" + std::to_string(i);
        // Only both ends are compared: syslog(3) puts its own header, such as the time, between
        // the priority and the text.
        if (datagram.rfind("<118>", 0) != 0 || datagram.size() < tail.size() ||
            datagram.substr(datagram.size() - tail.size()) != tail) {
          report += "line " + std::to_string(i) + " was " + datagram + "; ";
          return;
        }
      }
    });
    {
      SyslogQueue queue;
      for (int i = 0; i < kLines; ++i) queue.post(118, "Cache cleanup: /h/%d", i);
    }
    // The queue has written everything by now; the join also makes report readable here, as the
    // reader appends to it.
    reader.join();
    return report.empty() ? 0 : 1;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

}  // namespace
}  // namespace vfhost
