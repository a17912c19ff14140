#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/places.h"

namespace qazu::testing {

// A private system root and home for one test binary, set up before any
// thread starts and kept until the process ends (the shared state record and
// the preferences store live as long as the process).
class TestPlaces {
 public:
  static TestPlaces& get() {
    static TestPlaces places;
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
    std::string dir = mkdtemp(base);
    root_ = dir + "/root";
    home_ = dir + "/home";
    std::filesystem::create_directories(root_ + "/var/tmp");
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("TMPDIR");
    vfhost::setSystemRoot(root_);
  }
  std::string root_, home_;
};

}  // namespace qazu::testing
