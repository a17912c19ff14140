// SPDX-License-Identifier: MIT
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/places.h"

namespace qazu::testing {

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
