// SPDX-License-Identifier: MIT
#pragma once

// What the plug-in's tests share: a temporary system root, home and
// temporary folder per test, a private session bus per test process, the
// captured syslog lines, and small trees. Setup failures are test failures
// (gtest assertions), never exceptions.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/places.h"
#include "host/syslog_line.h"
#include "host/test_dir.h"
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
// pointing at the latter two, and the system root at root/. Nothing else
// runs while it is set up, so setenv is safe.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    top_ = dir_.path();
    root_ = top_ + "/root";
    home_ = top_ + "/home";
    tmp_ = top_ + "/tmp";
    for (const std::string& dir : {root_, home_, tmp_}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    savedHome_ = getenvOr("HOME");
    savedTmp_ = getenvOr("TMPDIR");
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
    vfhost::setSystemRoot(root_);
  }
  void TearDown() override {
    vfhost::setSystemRoot("/");
    restore("HOME", savedHome_);
    restore("TMPDIR", savedTmp_);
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
  std::string savedHome_, savedTmp_;
};

// A private system root, home and session bus for one test process, set up
// before any thread starts and kept until the process ends (the shared state
// record and the preferences store live as long as the process). The bus is
// private so that test processes running side by side do not hear each
// other's notifications. Tests of other fixtures in the same binary set
// their own root and home, so every get() puts these back.
class TestPlaces {
 public:
  static TestPlaces& get() {
    static TestPlaces places;
    places.enter();
    return places;
  }
  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }

  void writeFile(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  void setProductVersion(const std::string& version) const {
    writeFile(root_ + "/etc/os-release",
              version.empty() ? "NAME=Test\n" : "NAME=Test\nVERSION_ID=\"" + version + "\"\n");
  }

 private:
  TestPlaces() {
    char base[] = "/tmp/qazu-test-XXXXXX";
    dir_ = mkdtemp(base);
    root_ = dir_ + "/root";
    home_ = dir_ + "/home";
    std::filesystem::create_directories(root_ + "/var/tmp");
    std::filesystem::create_directories(home_);
    enter();
    startBus(dir_);
  }
  void enter() const {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home_ != home) setenv("HOME", home_.c_str(), 1);
    if (std::getenv("XDG_CONFIG_HOME") != nullptr) unsetenv("XDG_CONFIG_HOME");
    if (std::getenv("TMPDIR") != nullptr) unsetenv("TMPDIR");
    vfhost::setSystemRoot(root_);
  }
  ~TestPlaces() {
    if (busPid_ > 0) {
      kill(busPid_, SIGTERM);
      waitpid(busPid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void startBus(const std::string& dir) {
    std::string socket = dir + "/bus";
    std::string address = "--address=unix:path=" + socket;
    busPid_ = fork();
    if (busPid_ == 0) {
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
             address.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 250 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::filesystem::exists(socket))
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  std::string dir_, root_, home_;
  pid_t busPid_ = -1;
};

}  // namespace qazu::testing
