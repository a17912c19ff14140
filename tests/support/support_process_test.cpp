// SPDX-License-Identifier: MIT
// The support library seen from outside: the warranty answer in a fresh
// process, and the journal and legacy log entries as they arrive on the wire
// in a private mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/prefs/plist.h"
#include "support/test_fixture.h"
#include "support/vfsupport.h"
#include "tests/support/probe_messages.h"

// Starts the probe program as a separate process and judges it by its exit status and by the
// datagrams it sends. The warranty test spawns it directly, and both sides share state through the
// same root directory. The wire tests fork a child that gets its own /run and /dev, binds the
// journal and syslog sockets there and runs the probe against them. That child hands the captured
// datagrams back through a file, which the test process reads, parses and compares with the
// constants in probe_messages.h.
extern char** environ;

namespace probe = vfsupport::probe;
using vfhost::plist::Value;

namespace {

class ProcessTest : public vfsupport::testing::TempRootTest {
 protected:
  // Runs the probe and gives its exit status, or -1.
  int runProbe(const char* command) const {
    const char* argv[] = {VF_SUPPORT_PROBE, command, root_.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, VF_SUPPORT_PROBE, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return -1;
    }
    int status = 0;
    // A probe killed by a signal has no exit status, so it gives -1, which no real exit status (0
    // to 255) can equal.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};

TEST_F(ProcessTest, WarrantyAnswerLastsForTheProcessOnly) {
  EXPECT_EQ(runProbe("warranty"), probe::kWarrantyNo);
  // The setter returns a descriptor that the caller has to close; the next probe run shows that
  // the cookie outlasts it.
  const int fd = VFSetHardwareWarrantyCookie();
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(runProbe("warranty"), probe::kWarrantyYes);
  // This call must come before the cookie is consumed: it is what makes this process see the
  // cookie while it exists.
  EXPECT_TRUE(VFHasHardwareWarrantyCookie());

  VFConsumeHardwareWarrantyCookie();
  EXPECT_TRUE(VFHasHardwareWarrantyCookie());  // this process has seen it
  EXPECT_EQ(runProbe("warranty"), probe::kWarrantyNo);
}

// ---- the wire -------------------------------------------------------------

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";
constexpr char kSyslogSocket[] = "/dev/log";
// These exit codes of the namespace child differ from the probe's own 0, 2 and 3, so a test can
// tell a missing privilege from a probe result passed through.
constexpr int kNoNamespace = 77;
constexpr int kSetupFailed = 78;

struct Datagram {
  char channel;  // 'J' journal, 'S' syslog
  std::string bytes;
};

// Returns a bound descriptor that the caller owns, or -1. The address starts zeroed and at most
// size - 1 bytes are copied, so the path stays terminated.
int bindDatagramSocket(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  // bind fails on a path that already exists, so an old file is removed first.
  unlink(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Takes whatever is queued without waiting and stops at the first failing recv, normally the one
// that finds the queue empty. Each recv yields one whole datagram, up to the buffer's 131072
// bytes, and an empty datagram is kept as an entry.
void drain(int fd, char channel, std::vector<Datagram>& out) {
  static char buffer[1 << 17];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return;
    out.push_back({channel, std::string(buffer, static_cast<std::size_t>(n))});
  }
}

// Runs in a forked child: a private mount namespace with fresh /run and /dev,
// where the journal and syslog paths are either receivers drained all along
// (listen) or stale sockets that nobody holds. The datagrams go to wirePath.
[[noreturn]] void runInNamespace(const std::string& base, const std::string& root,
                                 const std::string& wirePath, bool listen) {
  if (unshare(CLONE_NEWNS) != 0) _exit(kNoNamespace);
  // Where the root mount is shared, the mounts below would spread to the parent namespace; making
  // everything private first keeps them in here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoNamespace);
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=0755") != 0) _exit(kSetupFailed);
  mkdir("/run/systemd", 0755);
  mkdir("/run/systemd/journal", 0755);
  // A tmpfs over /dev, with the everyday nodes bound back from the old one.
  const std::string oldDev = base + "/olddev";
  mkdir(oldDev.c_str(), 0755);
  // The old /dev must be bound elsewhere before the tmpfs covers it, or its nodes would be out of
  // reach.
  if (mount("/dev", oldDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(kSetupFailed);
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) _exit(kSetupFailed);
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string target = std::string("/dev/") + node;
    // A bind mount onto a file needs that file to exist, so an empty one is created as the target.
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    mount((oldDev + "/" + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
  }

  // Both sockets are bound before the fork, so the probe finds them from its first message on.
  const int journal = bindDatagramSocket(kJournalSocket);
  const int syslog = bindDatagramSocket(kSyslogSocket);
  if (journal < 0 || syslog < 0) _exit(kSetupFailed);
  if (!listen) {
    close(journal);  // the socket files stay: connecting gives ECONNREFUSED
    close(syslog);
  }

  const pid_t child = fork();
  if (child == 0) {
    execl(VF_SUPPORT_PROBE, VF_SUPPORT_PROBE, "log", root.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) _exit(kSetupFailed);

  std::vector<Datagram> received;
  int status = 0;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Receiving goes on while the probe runs, because a socket queue is bounded and a full one could
  // block the sender. Each round waits at most about 20 ms before checking whether the probe has
  // ended.
  for (;;) {
    if (listen) {
      pollfd fds[] = {{journal, POLLIN, 0}, {syslog, POLLIN, 0}};
      poll(fds, 2, 20);
      drain(journal, 'J', received);
      drain(syslog, 'S', received);
    } else {
      usleep(20000);
    }
    if (waitpid(child, &status, WNOHANG) == child) break;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 30) {  // a probe that blocks fails the test
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
  }
  // Datagrams sent between the last round and the probe's exit are still queued, so they are
  // collected here.
  if (listen) {
    drain(journal, 'J', received);
    drain(syslog, 'S', received);
  }

  // The vector lives only in this forked child, so it travels through a file: one channel byte,
  // eight size bytes in host order, then the data. A 5-byte syslog line takes 14 bytes.
  std::ofstream wire(wirePath, std::ios::binary);
  for (const Datagram& d : received) {
    const std::uint64_t size = d.bytes.size();
    wire.put(d.channel);
    wire.write(reinterpret_cast<const char*>(&size), sizeof size);
    wire.write(d.bytes.data(), static_cast<std::streamsize>(size));
  }
  // _exit runs no destructors, so without this close the buffered output would be lost.
  wire.close();
  // A probe ended by a signal, including the timeout's SIGKILL, is reported as 100.
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
}

// Reverses the format written by runInNamespace; a file that cannot be opened gives an empty list.
std::vector<Datagram> readWire(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Datagram> out;
  char channel;
  std::uint64_t size;
  while (in.get(channel) && in.read(reinterpret_cast<char*>(&size), sizeof size)) {
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    out.push_back({channel, bytes});
  }
  return out;
}

// The journal's native protocol: "KEY=VALUE\n", or for a value that holds
// a newline "KEY\n" + little-endian 64-bit size + value + "\n".
std::multimap<std::string, std::string> journalFields(const std::string& d) {
  // A multimap keeps repeated keys, which lets the test notice a field that was sent twice.
  std::multimap<std::string, std::string> fields;
  std::size_t pos = 0;
  while (pos < d.size()) {
    const std::size_t newline = d.find('\n', pos);
    const std::size_t equals = d.find('=', pos);
    if (newline == std::string::npos) {
      fields.emplace("<malformed>", d.substr(pos));
      break;
    }
    // With no '=' left, equals is npos, the largest value, and the sized form is chosen. For
    // "VF_PROBE_COUNT" holding "two\nlines", newline is 14, the size 9 sits at 15 to 22, the value
    // starts at 23, its closing newline is at 32, and the next field begins at 33.
    if (equals < newline) {
      fields.emplace(d.substr(pos, equals - pos), d.substr(equals + 1, newline - equals - 1));
      pos = newline + 1;
      continue;
    }
    std::uint64_t size = 0;
    if (newline + 1 + sizeof size > d.size()) {
      fields.emplace("<malformed>", d.substr(pos));
      break;
    }
    // The eight size bytes can start at any offset, so they are copied out rather than read
    // through a cast pointer.
    std::memcpy(&size, d.data() + newline + 1, sizeof size);
    const std::size_t valueStart = newline + 1 + sizeof size;
    if (valueStart + size + 1 > d.size() || d[valueStart + size] != '\n') {
      fields.emplace("<malformed>", d.substr(pos));
      break;
    }
    fields.emplace(d.substr(pos, newline - pos), d.substr(valueStart, size));
    pos = valueStart + size + 1;
  }
  return fields;
}

class WireTest : public ProcessTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    ProcessTest::SetUp();
    // The probe exits with 3 before logging anything unless legacy logging is on, so both wire
    // tests depend on this entry.
    writeDictionary(debugInitializationPath(), {{"LegacyLoggingEnabled", Value::boolean(true)}});
  }

  // The probe's exit status and what arrived, or a skip.
  int runProbeInNamespace(bool listen, std::vector<Datagram>& received) {
    const std::string wire = base_ + "/wire";
    const pid_t pid = fork();
    // The fork keeps the namespace change out of the test process. runInNamespace never returns,
    // so the child cannot go on to run tests itself.
    if (pid == 0) runInNamespace(base_, root_, wire, listen);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    received = readWire(wire);
    return WEXITSTATUS(status);
  }
};

TEST_F(WireTest, JournalEntriesAndLegacyLinesAsTheyArrive) {
  std::vector<Datagram> received;
  const int status = runProbeInNamespace(true, received);
  if (status == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(status, 0);

  std::vector<std::string> messages, lines;
  for (const Datagram& d : received) {
    if (d.channel == 'S') {
      std::string line = d.bytes;
      if (!line.empty() && line.back() == '\0') line.pop_back();
      lines.push_back(line);
      continue;
    }
    const auto fields = journalFields(d.bytes);
    SCOPED_TRACE(d.bytes);
    const std::map<std::string, std::string> expected = {
        {"PRIORITY", "5"},
        {"SYSLOG_IDENTIFIER", "vf_support_probe"},
        {"SYSLOG_FACILITY", "14"},
        {"VF_SUBSYSTEM", "com.ostrel.vuno.install"},
        {"VF_CATEGORY", "VunoFennowX"}};
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(fields.count(key), 1u) << key;
      if (fields.count(key)) {
        EXPECT_EQ(fields.find(key)->second, value) << key;
      }
    }
    EXPECT_EQ(fields.count("MESSAGE"), 1u);
    // The caller's origin, never this library's.
    ASSERT_EQ(fields.count("CODE_FILE"), 1u);
    EXPECT_EQ(fields.find("CODE_FILE")->second, "tests/support/support_probe.cpp");  // relative to the source tree
    EXPECT_EQ(fields.count("CODE_LINE"), 1u);
    ASSERT_EQ(fields.count("CODE_FUNC"), 1u);
    EXPECT_EQ(fields.find("CODE_FUNC")->second, "int main(int, char**)");
    std::size_t own = 0;
    if (fields.count("MESSAGE") && fields.find("MESSAGE")->second == probe::kFields) {
      own = 1;
      ASSERT_EQ(fields.count(probe::kFieldName), 1u);
      EXPECT_EQ(fields.find(probe::kFieldName)->second, probe::kFieldValue);
    }
    EXPECT_EQ(fields.size(), expected.size() + 4 + own);  // nothing else
    if (fields.count("MESSAGE")) messages.push_back(fields.find("MESSAGE")->second);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{probe::kType0, probe::kType1, probe::kType2,
                                                probe::kFormatted, probe::kFields}));

  // Legacy lines: "<priority>timestamp identifier: message".
  const std::vector<std::pair<std::string, std::string>> expectedLines = {
      {"<119>", probe::kType0}, {"<115>", probe::kType1}, {"<115>", probe::kFormatted}};
  ASSERT_EQ(lines.size(), expectedLines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto& [priority, message] = expectedLines[i];
    EXPECT_EQ(lines[i].rfind(priority, 0), 0u);
    const std::string tail = "vf_support_probe: " + message;
    ASSERT_GE(lines[i].size(), tail.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
  }
}

// Nobody holds the sockets here, so the probe's sends cannot arrive. It must still exit with 0;
// one that hung would be killed after about 30 seconds and reported as 100.
TEST_F(WireTest, UnreachableLogsAreQuiet) {
  std::vector<Datagram> received;
  const int status = runProbeInNamespace(false, received);
  if (status == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);  // finished in time, quietly
  EXPECT_TRUE(received.empty());
}

}  // namespace
