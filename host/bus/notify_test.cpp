// SPDX-License-Identifier: MIT
#include "host/bus/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/bus/dispatch.h"

// Checks name validation, posting and observing against a live session bus, a bus that is absent
// or silent, and a bus that dies midway. Tests that need another environment or a second process
// start this same binary again through spawnChildTest(), which selects one disabled NotifyChild
// test. Parent and child then meet in a fixed order: the child writes "ready" on fd 3, the parent
// reads it before it acts, and the child's exit status carries the verdict back. Callbacks run on
// the service's dispatch thread, so the tests share atomics and Signal objects with them.
extern char** environ;

namespace vfhost::notify {
namespace {

using namespace std::chrono_literals;
using dispatch::Signal;

// Tests of this binary and others may share one session bus at the same
// time: every test posts names of its own.
std::string uniqueName(const char* what) {
  // The pid separates processes that share the bus, and the counter separates calls within one
  // process, so two calls with the same text still give different names.
  static std::atomic<int> counter{0};
  return std::string("test.notify.") + what + "." + std::to_string(getpid()) + "." +
         std::to_string(++counter);
}

// Fixture for tests that need a real session bus. A skip in SetUp() also keeps the test body from
// running, so a machine without a bus reports skipped tests, not failures.
class NotifyBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus; run the tests under dbus-run-session";
    }
  }
};

// Runs this test binary again with one of the child-only tests below, under
// a changed environment ("NAME=VALUE" sets, "NAME" alone unsets). The child
// can write to fd 3, which the parent reads.
struct Child {
  pid_t pid = -1;
  int fromChild = -1;

  // The exit status, or nullopt when the child had to be killed.
  std::optional<int> finish(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop can check the
    // deadline every 10 ms instead of blocking without a limit.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait ends soon; it reaps the child, which would
        // otherwise stay behind as a zombie.
        waitpid(pid, &status, 0);
        close(fromChild);
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    close(fromChild);
    // A death by signal is folded into the status the way shells do it: SIGABRT (6) gives 134. It
    // can therefore not be mistaken for the 0 of a passing child.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Waits for one line from the child.
  std::string readLine(std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits in slices of 100 ms, so that the deadline is checked again even when the child
      // writes nothing.
      pollfd fd{fromChild, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) {
        continue;
      }
      char c;
      // One byte at a time, so that nothing after the newline is taken from the pipe. A read of 0
      // means that the write end is closed; the text so far is then returned, which is empty if
      // the child wrote nothing.
      if (read(fromChild, &c, 1) != 1) {
        break;
      }
      if (c == '\n') {
        return line;
      }
      line += c;
    }
    return line;
  }
};

Child spawnChildTest(const std::string& test, const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The key ends at the first '='. A value such as "unix:path=/x" may hold more of them, and an
    // entry without one is a key as a whole.
    const std::string key = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& change : changes) {
      changed = changed || change.substr(0, change.find('=')) == key;
    }
    // An inherited variable named in changes is left out here whether it is to be set or unset;
    // the loop below adds back those with a value, so no key appears twice.
    if (!changed) {
      env.push_back(entry);
    }
  }
  for (const auto& change : changes) {
    if (change.find('=') != std::string::npos) {
      env.push_back(change);
    }
  }
  // The link is resolved here because /proc/self/exe means something else in each process.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=NotifyChild.DISABLED_" + test;
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                             const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  // argv and envp hold bare pointers into self, filter and env, so those strings must stay alive
  // and unmoved until posix_spawn returns.
  std::vector<char*> envp;
  for (auto& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC closes the pipe's own descriptors in the child at exec; the copy that dup2 makes as
  // fd 3 does not inherit the flag and stays open.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or readLine() would not see the end of the pipe when
  // the child exits.
  close(fds[1]);
  child.fromChild = fds[0];
  return child;
}

void tellParent(const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(3, text.data(), text.size());
}

TEST(NotifyNames, OnlyShortNamesOfTheSafeCharactersPass) {
  struct Case {
    std::string name;
    bool valid;
  };
  // 255 and 256 characters sit on both sides of the length limit. The quote and the "a,arg1='b'"
  // case matter because observe() puts the name between single quotes in a match rule, where they
  // could end the value or add a key. The explicit length 8 keeps the NUL and what follows it in
  // the string.
  const Case cases[] = {
      {"com.ostrel.zinnet.qazu.cachecleanupcomplete", true},
      {"A-z_0.9", true},
      {std::string(255, 'x'), true},
      {"", false},
      {std::string(256, 'x'), false},
      {"it's", false},
      {"back\\slash", false},
      {"two words", false},
      {"a,arg1='b'", false},
      {"caf\xc3\xa9", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidName(c.name), c.valid);
    if (!c.valid) {
      // Both calls refuse a bad name before they touch a connection, so this test needs no bus.
      EXPECT_EQ(observe(c.name, [] {}), nullptr);
      EXPECT_FALSE(post(c.name));
    }
  }
}

TEST_F(NotifyBus, PostReachesAnObserverOfThisProcessOnAnotherThread) {
  const std::string name = uniqueName("same");
  const std::string other = uniqueName("other");
  std::atomic<int> calls{0};
  std::atomic<int> otherCalls{0};
  std::atomic<bool> onCaller{true};
  Signal seen;
  const auto caller = std::this_thread::get_id();
  auto observation = observe(name, [&] {
    onCaller = std::this_thread::get_id() == caller;
    ++calls;
    seen.signal();
  });
  // The second observation has a rule of its own with another arg0; its count must stay 0, which
  // shows that names are kept apart.
  auto otherObservation = observe(other, [&] { ++otherCalls; });
  ASSERT_NE(observation, nullptr);
  // Posted at once: observe() returns with the rule in place.
  ASSERT_TRUE(post(name));
  ASSERT_TRUE(seen.waitFor(10s));
  EXPECT_FALSE(onCaller);
  ASSERT_TRUE(post(name));
  ASSERT_TRUE(seen.waitFor(10s));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(otherCalls, 0);
}

TEST_F(NotifyBus, PostFromAnotherProcessIsSeen) {
  const std::string name = uniqueName("busctl");
  Signal seen;
  auto observation = observe(name, [&] { seen.signal(); });
  const char* argv[] = {"busctl",  "--user", "emit", "/com/ostrel/Notification",
                        "com.ostrel.Notification", "Posted", "s", name.c_str(), nullptr};
  pid_t pid;
  // A missing program can show up in two ways: as an error returned here, or as exit status 127
  // from the child, which is checked after the wait.
  if (posix_spawnp(&pid, "busctl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    GTEST_SKIP() << "busctl is not installed";
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    GTEST_SKIP() << "busctl is not installed";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(seen.waitFor(10s));
}

TEST_F(NotifyBus, PostReachesAnObserverInAnotherProcess) {
  const std::string name = uniqueName("child");
  Child child = spawnChildTest("ObserveOnce", {"VF_NOTIFY_TEST_NAME=" + name});
  // The bus does not store signals for later listeners, so the post must wait until the child has
  // its rule in place.
  ASSERT_EQ(child.readLine(20s), "ready");
  EXPECT_TRUE(post(name));
  EXPECT_EQ(child.finish(30s), 0);
}

TEST_F(NotifyBus, DroppingTheHandleStopsCallbacksAndReleasesThem) {
  const std::string name = uniqueName("drop");
  const std::string marker = uniqueName("marker");
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<int> calls{0};
  Signal seen;
  Signal markerSeen;
  auto observation = observe(name, [&, held] {
    ++calls;
    seen.signal();
  });
  // Leaves the copy captured by the callback as the sole owner, so that watch tells whether the
  // callback's captures are gone.
  held.reset();
  auto markerObservation = observe(marker, [&] { markerSeen.signal(); });
  ASSERT_TRUE(post(name));
  ASSERT_TRUE(seen.waitFor(10s));
  // The callback may still be returning from seen.signal() here. Dropping the handle waits for it
  // and then destroys the captures on this thread, so watch must be expired as soon as reset()
  // returns.
  observation.reset();
  EXPECT_TRUE(watch.expired());
  ASSERT_TRUE(post(name));
  // Both posts travel in order on one connection: once the marker is seen,
  // a callback for the name would have run.
  ASSERT_TRUE(post(marker));
  ASSERT_TRUE(markerSeen.waitFor(10s));
  EXPECT_EQ(calls, 1);
}

TEST_F(NotifyBus, DroppingTheHandleWaitsForItsRunningCallback) {
  const std::string name = uniqueName("running");
  std::atomic<bool> finished{false};
  Signal started;
  auto observation = observe(name, [&] {
    started.signal();
    // Keeps the callback running long enough for the reset below to meet it midway. Without the
    // wait in the handle's destructor, finished would still be false at the check.
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  ASSERT_TRUE(post(name));
  ASSERT_TRUE(started.waitFor(10s));
  observation.reset();
  EXPECT_TRUE(finished);
}

TEST_F(NotifyBus, ACallbackCanDropItsOwnHandle) {
  const std::string name = uniqueName("self");
  const std::string marker = uniqueName("marker");
  std::atomic<int> calls{0};
  Signal dropped;
  Signal markerSeen;
  std::shared_ptr<Observation> observation;
  std::mutex mutex;
  {
    // Held across the assignment, so that the callback, which takes the same mutex, cannot reset
    // the handle before it is stored.
    std::lock_guard lock(mutex);
    observation = observe(name, [&] {
      ++calls;
      std::lock_guard inner(mutex);
      // Runs the handle's destructor on the dispatch thread. It must not wait for the running
      // callback there, since that would be waiting for itself; the captures are released after
      // the callback returns, so dropped can still be used on the next line.
      observation.reset();
      dropped.signal();
    });
  }
  auto markerObservation = observe(marker, [&] { markerSeen.signal(); });
  ASSERT_TRUE(post(name));
  ASSERT_TRUE(dropped.waitFor(10s));
  ASSERT_TRUE(post(name));
  ASSERT_TRUE(post(marker));
  ASSERT_TRUE(markerSeen.waitFor(10s));
  EXPECT_EQ(calls, 1);
}

// A socket that accepts connections into its backlog and never answers:
// a bus that has stopped.
class SilentSocket {
 public:
  SilentSocket() {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer.
    std::string dir = (std::filesystem::temp_directory_path() / "vf-notify-XXXXXX").string();
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    path_ = dir_ + "/bus";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With the socket listening, the kernel completes a connect without any accept, so the client
    // gets through and then waits for an authentication reply that does not come.
    EXPECT_EQ(listen(fd_, 16), 0);
  }
  ~SilentSocket() {
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// One broken setup: a label for the failure trace and the environment changes in the form that
// spawnChildTest() takes.
struct NoBusCase {
  const char* label;
  std::vector<std::string> env;
};

TEST(NotifyNoBus, PostFailsAndObserveReturnsWithoutHanging) {
  SilentSocket silent;
  // The first case unsets XDG_RUNTIME_DIR too, because sd-bus falls back to the socket named bus
  // in that directory when no address is set.
  const NoBusCase cases[] = {
      {"no address at all", {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}},
      {"missing socket", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + silent.path() + ".missing"}},
      {"bus that never answers", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + silent.path()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // On the silent bus the child spends up to 2 s in observe() and 2 s in each of two posts,
    // about 6 s in all, which leaves room under the limit.
    Child child = spawnChildTest("NoBus", c.env);
    // Well below the 90 s that a plain blocking call takes on a bus that
    // never answers.
    EXPECT_EQ(child.finish(15s), 0);
  }
}

// A private bus daemon that the test can kill.
class PrivateBus {
 public:
  PrivateBus() {
    std::string dir = (std::filesystem::temp_directory_path() / "vf-notify-XXXXXX").string();
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const std::string address = "--address=unix:path=" + dir_ + "/bus";
    // --nofork keeps the daemon in the spawned process, so pid_ is the one to kill; its address
    // goes to fd 1, which is the pipe.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                          address.c_str(), nullptr};
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv),
                     environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // Borrows Child for readLine() alone: there is no pid, and finish() must not be called on it.
    // If the daemon did not start, the pipe is at its end and the address stays empty, which makes
    // the test skip.
    Child reader{-1, fds[0]};
    address_ = reader.readLine(10s);  // printed once it listens
    close(fds[0]);
  }
  ~PrivateBus() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  const std::string& address() const { return address_; }
  // Returns once the daemon has exited, so its connections are closed by then. Resetting pid_
  // makes the destructor's second call do nothing.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

TEST(NotifyLostBus, ObserversGoQuietWithoutSpinning) {
  PrivateBus bus;
  if (bus.address().empty()) {
    GTEST_SKIP() << "dbus-daemon is not installed";
  }
  Child child = spawnChildTest("LoseBus", {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_EQ(child.readLine(20s), "ready");
  bus.stop();
  // Sent after stop() has returned, so the child starts measuring when the bus is already gone.
  kill(child.pid, SIGUSR1);
  EXPECT_EQ(child.finish(30s), 0);
}

// Child-only tests, run by the ones above in a process of their own
// (spawnChildTest). They are disabled because on their own they cannot pass:
// each needs its parent's pipe, environment and, for LoseBus, its signal. The
// parent asks for one by name with --gtest_also_run_disabled_tests; the test
// list shows them as not run.

// The child of NotifyBus.PostReachesAnObserverInAnotherProcess.
TEST(NotifyChild, DISABLED_ObserveOnce) {
  const char* name = std::getenv("VF_NOTIFY_TEST_NAME");
  ASSERT_NE(name, nullptr);
  Signal seen;
  auto observation = observe(name, [&] { seen.signal(); });
  ASSERT_NE(observation, nullptr);
  tellParent("ready");
  // Shorter than the parent's 30 s, so a lost signal is reported by this check and not by a kill.
  EXPECT_TRUE(seen.waitFor(20s));
}

// User plus system time of all threads in the process, so a busy dispatch thread shows up even
// while the caller sleeps. For 1.25 s user and 0.5 s system it gives 1 + 750000 / 1e6 = 1.75.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The child of NotifyLostBus.ObserversGoQuietWithoutSpinning.
TEST(NotifyChild, DISABLED_LoseBus) {
  // Blocked before any thread starts, so that only sigtimedwait takes it.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Threads inherit the mask of their creator, so this must come before observe(). Left unblocked,
  // SIGUSR1 would end the process.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
  std::atomic<int> calls{0};
  auto observation = observe("test.notify.lost", [&] { ++calls; });
  // Opens the posting connection while the bus lives, so that the later post meets a connection
  // that broke, not one that was never made.
  ASSERT_TRUE(post("test.notify.lost"));
  tellParent("ready");
  timespec limit{20, 0};
  ASSERT_EQ(sigtimedwait(&usr1, nullptr, &limit), SIGUSR1) << "the bus is gone now";
  // Gives the dispatch thread time to notice the hangup and disconnect, which is not to be counted
  // as spinning.
  std::this_thread::sleep_for(200ms);
  const double before = cpuSeconds();
  std::this_thread::sleep_for(500ms);
  // A spinning thread would use close to 0.5 s of processor time in this window, while one asleep
  // in poll uses almost none.
  EXPECT_LT(cpuSeconds() - before, 0.2) << "a thread spins on the dead connection";
  EXPECT_FALSE(post("test.notify.lost"));
  auto later = observe("test.notify.lost", [&] { ++calls; });
  EXPECT_NE(later, nullptr);
  observation.reset();
  later.reset();
}

// The child of NotifyNoBus.PostFailsAndObserveReturnsWithoutHanging.
TEST(NotifyChild, DISABLED_NoBus) {
  std::atomic<int> calls{0};
  auto observation = observe("test.notify.nobus", [&] { ++calls; });
  // Null is kept for a bad name or an empty callback; without a bus the handle is still given out,
  // and its observation is dead.
  EXPECT_NE(observation, nullptr);
  EXPECT_FALSE(post("test.notify.nobus"));
  EXPECT_FALSE(post("test.notify.nobus")) << "a second post retries and fails the same way";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 0);
  // Dropping a handle whose rule was never installed must return as well; it waits for a running
  // callback, not for the bus.
  observation.reset();
}

}  // namespace
}  // namespace vfhost::notify
