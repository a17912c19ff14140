// SPDX-License-Identifier: MIT
#pragma once

// Test helpers of the state tests: a private HOME and system root per test,
// the expected key table, and a forked child to run a process-wide case in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/system/places.h"
#include "host/prefs/plist.h"
#include "state/per_user_state.h"
#include "support/test_fixture.h"

namespace vfstate::testing {

using vfhost::plist::Value;

// What the record must do with each key, written out independently of the
// implementation's own table.
enum class Type { String, Boolean, Array };

struct Row {
  const char* key;
  const char* property;
  Type type;
  bool setupDomain;  // stored and user-loaded; otherwise a managed switch
  bool dictLoad;
  bool cleared;
  // The field as a property-list value (null for a null string or array).
  Value (*get)(const VFPerUserState&);
  // Sets the field from a value of its type (null: a null string or array).
  void (*set)(VFPerUserState&, const Value&);
};

#define VF_TEST_STRING_ROW(key, prop, Prop, dict, cleared)                                   \
  Row {                                                                                    \
    key, #prop, Type::String, true, dict, cleared,                                         \
        [](const VFPerUserState& s) {                                                      \
          auto v = s.prop();                                                               \
          return v ? Value::string(*v) : Value();                                          \
        },                                                                                 \
        [](VFPerUserState& s, const Value& v) {                                            \
          s.set##Prop(v.asString() ? VFPerUserState::String(*v.asString()) : std::nullopt); \
        }                                                                                  \
  }
#define VF_TEST_BOOL_ROW(key, prop, Prop, setup, dict, cleared)                            \
  Row {                                                                                  \
    key, #prop, Type::Boolean, setup, dict, cleared,                                     \
        [](const VFPerUserState& s) { return Value::boolean(s.prop()); },                \
        [](VFPerUserState& s, const Value& v) { s.set##Prop(v.asBoolean().value_or(false)); } \
  }

inline const Row kRows[] = {
    VF_TEST_STRING_ROW("PreviousSystemVersion", previousSystemVersion, PreviousSystemVersion,
                       true, true),
    VF_TEST_STRING_ROW("PreviousBuildVersion", previousBuildVersion, PreviousBuildVersion, true,
                       true),
    VF_TEST_STRING_ROW("LastSeenFennowBuildVersion", lastSeenFennowBuildVersion,
                       LastSeenFennowBuildVersion, true, true),
    VF_TEST_BOOL_ROW("DidSeeCloudSetup", didSeeCloudSetup, DidSeeCloudSetup, true, true, true),
    VF_TEST_BOOL_ROW("DidSeeRidgelSetup", didSeeRidgelSetup, DidSeeRidgelSetup, true, true,
                     false),
    VF_TEST_BOOL_ROW("DidSeeOstrelPaySetup", didSeeOstrelPaySetup, DidSeeOstrelPaySetup, true,
                     true, false),
    VF_TEST_BOOL_ROW("DidSeeAvatarSetup", didSeeAvatarSetup, DidSeeAvatarSetup, true, true,
                     false),
    VF_TEST_BOOL_ROW("DidSeeMurmoSetup", didSeeMurmoSetup, DidSeeMurmoSetup, true, true, false),
    VF_TEST_STRING_ROW("LastSeenCloudProductVersion", lastSeenCloudProductVersion,
                       LastSeenCloudProductVersion, true, true),
    VF_TEST_BOOL_ROW("DidSeeCloudDiagnostics", didSeeCloudDiagnosticsSetup,
                     DidSeeCloudDiagnosticsSetup, true, true, true),
    VF_TEST_STRING_ROW("LastSeenCloudDiagnosticsProductVersion",
                       lastSeenCloudDiagnosticsProductVersion,
                       LastSeenCloudDiagnosticsProductVersion, true, true),
    VF_TEST_BOOL_ROW("DidSeeSyncSetup", didSeeSyncSetup, DidSeeSyncSetup, true, true, true),
    VF_TEST_BOOL_ROW("DidSeeSyncSetup2", didSeeSyncSetup2, DidSeeSyncSetup2, true, true, true),
    VF_TEST_BOOL_ROW("DidSeeSkyvelLoginForStorageServices", didSeeSkyvelLoginForStorageServices,
                     DidSeeSkyvelLoginForStorageServices, true, true, true),
    VF_TEST_STRING_ROW("LastSeenSyncProductVersion", lastSeenSyncProductVersion,
                       LastSeenSyncProductVersion, true, true),
    VF_TEST_STRING_ROW("LastSeenSkyvelStorageServicesProductVersion",
                       lastSeenStorageServicesProductVersion,
                       LastSeenStorageServicesProductVersion, true, true),
    VF_TEST_STRING_ROW("LastPreLoginTasksPerformedBuild", lastPreLoginTasksPerformedBuild,
                       LastPreLoginTasksPerformedBuild, true, true),
    VF_TEST_STRING_ROW("LastPreLoginTasksPerformedVersion", lastPreLoginTasksPerformedVersion,
                       LastPreLoginTasksPerformedVersion, true, true),
    VF_TEST_BOOL_ROW("SkipFirstLoginOptimization", skipFirstLoginOptimization,
                     SkipFirstLoginOptimization, true, true, true),
    VF_TEST_STRING_ROW("LastCacheCleanupProductVersion", lastCacheCleanupProductVersion,
                       LastCacheCleanupProductVersion, false, true),
    VF_TEST_BOOL_ROW("LastCacheCleanupStillRunning", lastCacheCleanupStillRunning,
                     LastCacheCleanupStillRunning, true, false, true),
    Row{"FDEENCVUUIDs", "FDEUpsellENCVUUIDs", Type::Array, true, true, true,
        [](const VFPerUserState& s) {
          auto v = s.FDEUpsellENCVUUIDs();
          return v ? Value::array(*v) : Value();
        },
        [](VFPerUserState& s, const Value& v) {
          s.setFDEUpsellENCVUUIDs(v.asArray() ? VFPerUserState::Array(*v.asArray())
                                              : std::nullopt);
        }},
    VF_TEST_BOOL_ROW("SkipSkyvelSetup", skipSkyvelSetup, SkipSkyvelSetup, false, true, false),
    VF_TEST_BOOL_ROW("SkipMurmoSetup", skipMurmoSetup, SkipMurmoSetup, false, true, false),
};

#undef VF_TEST_STRING_ROW
#undef VF_TEST_BOOL_ROW

inline std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.key; }
inline void PrintTo(const Row& row, std::ostream* out) { *out << row.key; }

// A value of the row's type that differs from the default: a version text
// of its own, true, or an array of numbers.
inline Value sample(const Row& row) {
  switch (row.type) {
    case Type::String: return Value::string(std::string("4.12 ") + row.key);
    case Type::Boolean: return Value::boolean(true);
    case Type::Array: return Value::array({Value::integer(1), Value::integer(22)});
  }
  return {};
}

// The field's value in a fresh record.
inline Value fresh(const Row& row) {
  return row.type == Type::Boolean ? Value::boolean(false) : Value();
}

// Values of another type than the row's: none of them may load.
inline std::vector<Value> wrongTyped(const Row& row) {
  switch (row.type) {
    case Type::String:
      return {Value::integer(7), Value::boolean(true), Value::array({Value::string("4.1")})};
    case Type::Boolean:
      return {Value::integer(1), Value::string("true"), Value::real(1.0)};
    case Type::Array:
      return {Value::string("a"), Value::dictionary({{"a", Value::integer(1)}})};
  }
  return {};
}

inline const Row& rowFor(std::string_view key) {
  for (const Row& row : kRows)
    if (key == row.key) return row;
  std::abort();
}

// Counts the calls of watchers by the property name they were told.
struct Tally {
  std::map<std::string, int> calls;
  VFPerUserState::Watcher watcher() {
    return [this](const VFPerUserState&, std::string_view property) {
      ++calls[std::string(property)];
    };
  }
};

// The support tests' private HOME and system root, made before any thread
// starts and removed afterwards, with no XDG_CONFIG_HOME.
class StateTest : public vfsupport::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    if (HasFatalFailure()) return;
    // Open for traversal, so that a child that changed its user can reach
    // the home and root it is given.
    ::chmod(base_.c_str(), 0755);
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldConfig_ = old;
    ::unsetenv("XDG_CONFIG_HOME");
  }

  void TearDown() override {
    if (oldConfig_) ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    TempRootTest::TearDown();
  }

  std::string preferencesFolder() const { return home_ + "/.config/ambrel/preferences"; }
  std::string setupFile() const { return preferencesFolder() + "/com.ostrel.Ambrel.plist"; }
  std::string userManagedFile() const {
    return preferencesFolder() + "/com.ostrel.Ambrel.managed.plist";
  }
  std::string managedFile() const {
    return root_ + "/etc/ambrel/managed/com.ostrel.Ambrel.managed.plist";
  }

  // The setup domain as it is on disk; empty when there is no file.
  Value::Dictionary readSetup() const {
    Value file = vfhost::plist::readDictionaryFile(setupFile());
    return file.asDictionary() ? *file.asDictionary() : Value::Dictionary{};
  }

  void writeSetup(Value::Dictionary entries) const {
    std::filesystem::create_directories(preferencesFolder());
    ASSERT_TRUE(vfhost::plist::writeDictionaryFile(Value::dictionary(std::move(entries)),
                                                   setupFile(), 0600));
  }

  void writeManaged(Value::Dictionary entries) const {
    std::filesystem::create_directories(root_ + "/etc/ambrel/managed");
    ASSERT_TRUE(vfhost::plist::writeDictionaryFile(Value::dictionary(std::move(entries)),
                                                   managedFile(), 0644));
  }

  std::optional<std::string> oldConfig_;
};

// Runs body in a forked child and gives what it returns, or nullopt when the
// child did not end normally. The child never returns into the test.
inline std::optional<std::string> inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = body();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(3);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// In a child running as root: hands the home over to uid and becomes that
// user for good. False when that fails.
inline bool becomeUser(uid_t uid, const std::string& home) {
  std::error_code error;
  if (::chown(home.c_str(), uid, uid) != 0) return false;
  for (auto it = std::filesystem::recursive_directory_iterator(home, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (::lchown(it->path().c_str(), uid, uid) != 0) return false;
  }
  if (error) return false;
  return ::setgid(uid) == 0 && ::setuid(uid) == 0 && ::getuid() == uid;
}

// An ordinary (not 0, not 248) user for a child: the test's own user, or,
// when that is root, a made-up one.
inline constexpr uid_t kOrdinaryUid = 4242;
inline bool becomeOrdinaryUser(const std::string& home) {
  uid_t self = ::getuid();
  if (self != 0 && self != 248) return true;
  return self == 0 && becomeUser(kOrdinaryUid, home);
}

}  // namespace vfstate::testing
