// SPDX-License-Identifier: MIT
#include "host/bus/desktop_notification.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/base/test_dir.h"
#include "host/base/unique_fd.h"

extern char** environ;

namespace vfhost::desktop_notification {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vfhost::testing::fileContent;
using vfhost::testing::runInChild;
using vfhost::testing::TestDir;
using vfhost::testing::writeFile;

// Far above the one second the call may take, far below the 25 s of a bus
// call without a limit of its own and the 60 s that the activation below
// would hold a caller that waited for it.
constexpr auto kGenerous = 15s;

// A process of the test's, its standard output on a pipe; killed at the end.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);  // first one wins
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_.reset(fds[0]);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // One line of its output; empty when none comes within limit.
  std::string readLine(Clock::duration limit = 10s) {
    std::string line;
    const auto deadline = Clock::now() + limit;
    while (out_ && Clock::now() < deadline) {
      pollfd fd{out_.get(), POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char c;
      if (read(out_.get(), &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
};

// A session bus of the test's own (tests run side by side, only one of them
// can own the service's name on a shared bus, and a desktop's bus has the
// real service). With a starter, the name is activatable: the bus starts a
// program for it that never takes it.
class PrivateBus {
 public:
  explicit PrivateBus(bool starter) {
    const std::string config = dir_ / "bus.conf";
    std::filesystem::create_directory(dir_ / "services");
    if (starter) (void)writeFile(dir_ / "services/org.freedesktop.Notifications.service",
                    "[D-BUS Service]\nName=org.freedesktop.Notifications\n"
                    "Exec=/bin/sh -c 'echo $$ >" + (dir_ / "activated") + "; exec sleep 60'\n");
    (void)writeFile(config,
                    "<busconfig>\n"
                    "  <type>session</type>\n"
                    "  <listen>unix:path=" + (dir_ / "bus") + "</listen>\n"
                    "  <servicedir>" + (dir_ / "services") + "</servicedir>\n"
                    "  <limit name=\"service_start_timeout\">120000</limit>\n"
                    "  <policy context=\"default\">\n"
                    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                    "    <allow eavesdrop=\"true\"/>\n"
                    "    <allow own=\"*\"/>\n"
                    "  </policy>\n"
                    "</busconfig>\n");
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address=1",
                                             "--config-file=" + config},
                    std::vector<std::string>{});
    address_ = daemon_->readLine();  // printed once it listens
  }
  ~PrivateBus() {
    daemon_.reset();
    // The started service outlives the bus otherwise.
    const std::string started = fileContent(dir_ / "activated");
    if (const int pid = std::atoi(started.c_str()); pid > 0) kill(pid, SIGKILL);
  }

  const std::string& address() const { return address_; }
  std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
  bool activated() const { return !fileContent(dir_ / "activated").empty(); }

 private:
  TestDir dir_;
  std::optional<Process> daemon_;
  std::string address_;
};

struct Shown {
  bool shown = false;
  Clock::duration took{};
  std::string failure;  // set when the child did not end as it should
};

// show() in a child whose session bus is given by env ("NAME=VALUE" sets,
// "NAME" alone unsets): the environment is the bus library's to read, and
// must not change under the threads of this process.
Shown showInChild(const Message& message, const std::vector<std::string>& env) {
  const auto start = Clock::now();
  const auto outcome = runInChild([&](std::string&) {
    alarm(60);  // a call that hangs ends as SIGALRM, not as a stuck test
    for (const auto& change : env) {
      const auto eq = change.find('=');
      if (eq == std::string::npos) {
        unsetenv(change.c_str());
      } else {
        setenv(change.substr(0, eq).c_str(), change.c_str() + eq + 1, 1);
      }
    }
    return show(message) ? 10 : 11;
  });
  Shown result;
  result.took = Clock::now() - start;
  result.shown = outcome.code == 10;
  if (outcome.code != 10 && outcome.code != 11) {
    result.failure = "child ended with " + std::to_string(outcome.code);
  }
  return result;
}

const char* fakeService() { return VF_FAKE_NOTIFICATIONS; }

class DesktopNotificationBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  }
  PrivateBus bus_{true};
};

TEST_F(DesktopNotificationBus, TheServiceGetsOneNotifyOfTheFixedShape) {
  Process service({fakeService(), "answer"}, {bus_.env()});
  ASSERT_EQ(service.readLine(), "ready");
  // 1.2 GiB, as the user reads it.
  const Message message{"ambrel", "drive-harddisk", freedSummary(1288490189), "Low disk space"};
  EXPECT_EQ(message.summary, "Freed 1.2 GiB of caches");
  const Shown result = showInChild(message, {bus_.env()});
  EXPECT_EQ(result.failure, "");
  EXPECT_TRUE(result.shown);
  EXPECT_EQ(service.readLine(),
            "Notify app=ambrel replaces=0 icon=drive-harddisk summary=Freed 1.2 GiB of caches "
            "body=Low disk space actions=0 hints=0 expire=-1");
}

// What the call must not wait for past its limit: a service that takes the
// call and never answers, and a name the bus starts a program for that
// never takes it.
TEST_F(DesktopNotificationBus, NoAnswerGivesFalseWithinTheLimit) {
  const Message message{"ambrel", "", freedSummary(4096), ""};
  {
    SCOPED_TRACE("a service that never answers");
    Process service({fakeService(), "silent"}, {bus_.env()});
    ASSERT_EQ(service.readLine(), "ready");
    const Shown result = showInChild(message, {bus_.env()});
    EXPECT_EQ(result.failure, "");
    EXPECT_FALSE(result.shown);
    EXPECT_LT(result.took, kGenerous);
    EXPECT_NE(service.readLine(), "") << "the call never reached the service";
  }
  {
    SCOPED_TRACE("a service started by name that never takes it");
    const Shown result = showInChild(message, {bus_.env()});
    EXPECT_EQ(result.failure, "");
    EXPECT_FALSE(result.shown);
    EXPECT_LT(result.took, kGenerous);
    EXPECT_TRUE(bus_.activated()) << "the bus did not try to start the service";
  }
}

TEST(DesktopNotificationNoService, ABusWithoutTheServiceGivesFalse) {
  PrivateBus bus(false);
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  const Shown result = showInChild({"ambrel", "", "x", ""}, {bus.env()});
  EXPECT_EQ(result.failure, "");
  EXPECT_FALSE(result.shown);
  EXPECT_LT(result.took, kGenerous);
}

TEST(DesktopNotificationNoBus, NoBusGivesFalseWithoutHanging) {
  TestDir dir;
  // A socket that takes connections into its backlog and never serves them.
  UniqueFd silent(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir / "silent";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent.get(), 16), 0);
  struct Case {
    const char* label;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"no address at all", {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}},
      {"missing socket", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + path + ".missing"}},
      {"bus that never answers", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Shown result = showInChild({"ambrel", "", "x", ""}, c.env);
    EXPECT_EQ(result.failure, "");
    EXPECT_FALSE(result.shown);
    EXPECT_LT(result.took, kGenerous);
  }
}

}  // namespace
}  // namespace vfhost::desktop_notification
