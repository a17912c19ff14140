// SPDX-License-Identifier: MIT
#pragma once

// What the plug-in's tests share: a temporary system root, home and
// temporary folder per test, a private session bus per test process, a
// plug-in object with a record of the test's own, the captured syslog
// lines, and small trees. Setup failures are test failures
// (gtest assertions), never exceptions.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/system/places.h"
#include "host/logging/syslog_line.h"
#include "host/base/test_dir.h"
#include "plugin/qazu_plugin.h"
#include "state/per_user_state.h"
#include "support/log_test_support.h"

namespace qazu::testing {

namespace fs = std::filesystem;

// Captures the syslog lines written while it lives.
class LogCapture : public vfsupport::testing::SyslogCapture {
 public:
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.text);
    return out;
  }
  bool contains(const std::string& text) const {
    auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
};

// A fresh top folder with root/, home/ and tmp/ (all 0700), HOME and TMPDIR
// pointing at the latter two, XDG_CONFIG_HOME unset, and the system root at
// root/; all put back after the test. Nothing else runs while it is set up,
// so setenv is safe.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    top_ = dir_.path();
    root_ = top_ + "/root";
    home_ = top_ + "/home";
    tmp_ = top_ + "/tmp";
    for (const std::string& dir : {root_, home_, tmp_}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    saved_ = {getenvOr("HOME"), getenvOr("TMPDIR"), getenvOr("XDG_CONFIG_HOME")};
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");  // the preferences live in the home
    vfhost::setSystemRoot(root_);
  }
  void TearDown() override {
    vfhost::setSystemRoot("/");
    restore("HOME", saved_[0]);
    restore("TMPDIR", saved_[1]);
    restore("XDG_CONFIG_HOME", saved_[2]);
  }

  // Writes text to path, parents included.
  static void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // The system root's os-release with that VERSION_ID ("": none).
  void setProductVersion(const std::string& version) const {
    writeFile(root_ + "/etc/os-release",
              version.empty() ? "NAME=Test\n" : "NAME=Test\nVERSION_ID=\"" + version + "\"\n");
  }

  // Makes "f:path" (a small file), "d:path" (a folder) or
  // "l:path>target" (a symbolic link) under base, parents included.
  static void make(const std::string& base, const std::string& what) {
    ASSERT_GT(what.size(), 2u) << what;
    std::string rest = what.substr(2);
    if (what[0] == 'l') {
      std::size_t arrow = rest.find('>');
      fs::path link = fs::path(base) / rest.substr(0, arrow);
      fs::create_directories(link.parent_path());
      fs::create_symlink(rest.substr(arrow + 1), link);
      return;
    }
    fs::path path = fs::path(base) / rest;
    if (what[0] == 'd') {
      fs::create_directories(path);
      return;
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "cache";
  }

  // Every path under base, relative, links not followed.
  static std::set<std::string> tree(const std::string& base) {
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(base, ec))) return out;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(it->path().lexically_relative(base).string());
    }
    return out;
  }

  std::string top_, root_, home_, tmp_;

 private:
  static std::string getenvOr(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string("\x01unset");
  }
  static void restore(const char* name, const std::string& value) {
    if (value == "\x01unset") {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  vfhost::testing::TestDir dir_;
  std::array<std::string, 3> saved_;  // HOME, TMPDIR, XDG_CONFIG_HOME
};

// Gives the test process a session bus of its own, started at the first
// call and stopped when the process ends, so that test processes running
// side by side do not hear each other's notifications. The notification
// service connects once per process, so this is per process too: call it
// before anything posts or observes, while no other thread runs (it sets
// DBUS_SESSION_BUS_ADDRESS). Without a dbus-daemon to start the variable is
// unset, and the tests that need a bus skip.
inline void usePrivateSessionBus() {
  struct Bus {
    Bus() {
      const std::string socket = dir.path() + "/bus";
      const std::string address = "--address=unix:path=" + socket;
      pid = fork();
      if (pid == 0) {
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               address.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      for (int i = 0; i < 250 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (fs::exists(socket))
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
      else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~Bus() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    vfhost::testing::TestDir dir;
    pid_t pid = -1;
  };
  static Bus bus;
}

// A plug-in object that works with record and waits at most waitTimeout for
// another run, as the module's would with the shared record.
inline std::shared_ptr<QazuPlugin> pluginWithRecord(
    std::shared_ptr<VFPerUserState> record,
    std::chrono::nanoseconds waitTimeout = std::chrono::seconds(60)) {
  QazuPluginSettings settings;
  settings.stateRecord = [record = std::move(record)] { return record; };
  settings.waitTimeout = waitTimeout;
  return std::make_shared<QazuPlugin>(std::move(settings));
}

}  // namespace qazu::testing
