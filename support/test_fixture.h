// SPDX-License-Identifier: MIT
#pragma once

// A private system root and home folder per test, so that no test touches
// the real "/var/db" or home.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "host/system/places.h"
#include "host/prefs/plist.h"
#include "support/plist_c.h"

namespace vfhost::plist {
// Readable failure messages for value comparisons.
inline void PrintTo(const Value& value, std::ostream* out) {
  *out << (value.isNull() ? std::string("(null)") : toXML(value).value_or("(no XML form)"));
}
}  // namespace vfhost::plist

namespace vfsupport::testing {

// Takes ownership of a reference handed out by the C interface.
inline vfhost::plist::Value take(VFPlistRef ref) {
  vfhost::plist::Value value = VFPlistUnwrap(ref);
  VFPlistRelease(ref);
  return value;
}

// Names parameterised rows by their `name` field.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under /tmp whatever $TMPDIR says: the namespace tests lay a tmpfs over
    // /run and /dev, which would hide a folder there.
    char pattern[] = "/tmp/vf-support-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ + "/root";
    home_ = base_ + "/home";
    std::filesystem::create_directories(root_ + "/var/db");
    std::filesystem::create_directories(root_ + "/private/var/db");
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    vfhost::setSystemRoot(root_);
  }

  // Also runs after a SetUp that stopped early, so HOME was saved before it.
  void TearDown() override {
    vfhost::setSystemRoot("/");
    if (savedHome_) {
      setenv("HOME", savedHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  std::string db(const std::string& name) const { return root_ + "/var/db/" + name; }

  static void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static void writeDictionary(const std::string& path, vfhost::plist::Value::Dictionary entries) {
    ASSERT_TRUE(vfhost::plist::writeDictionaryFile(vfhost::plist::Value::dictionary(std::move(entries)),
                                                   path));
  }

  std::string debugInitializationPath() const { return db(".OstrelSetupDebugInitialization"); }
  std::string debugUserPath() const { return home_ + "/.OstrelSetupDebugUser"; }

  std::string base_, root_, home_;

 private:
  static std::optional<std::string> currentHome() {
    const char* home = getenv("HOME");
    return home ? std::optional<std::string>(home) : std::nullopt;
  }

  const std::optional<std::string> savedHome_ = currentHome();
};

}  // namespace vfsupport::testing
