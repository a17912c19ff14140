// SPDX-License-Identifier: MIT
// The record shared by the setup program's components: what one process
// stores must survive another's store of the same domain.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/prefs/preferences.h"
#include "state/per_user_state.h"
#include "state/per_user_state_test_support.h"
#include "support/log_manager.h"
#include "support/log_test_support.h"

namespace vfstate::testing {
namespace {

// The store as it was before it learnt to write only what changed: every
// field of the record, as it holds it, over the domain. The positive
// control of the tests below; it must lose keys where they keep them.
void storeEveryField(VFPerUserState& record) {
  for (const Row& row : kRows) {
    if (!row.setupDomain) continue;
    Value value = row.get(record);
    if (!value.isNull()) vfhost::prefs::setValue(row.key, value, VFPerUserState::kDomain);
  }
  (void)vfhost::prefs::synchronize(VFPerUserState::kDomain);
}

enum class Store { ChangedKeys, EveryField };

void store(VFPerUserState& record, Store how) {
  if (how == Store::ChangedKeys) {
    (void)record.writeToDefaults();
  } else {
    storeEveryField(record);
  }
}

// A forked child that runs body and exits with what it returns.
pid_t spawn(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void waitForByte(int fd) {
  char byte;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// One process sets a field of its own (or the same field) while another
// holds a record that it loaded before.
struct InterleaveCase {
  const char* name;
  Store how;
  const char* laterKey;  // the key the process that loaded first sets
  Value::Dictionary expected;
};
void PrintTo(const InterleaveCase& c, std::ostream* out) { *out << c.name; }

class InterleaveTest : public StateTest, public ::testing::WithParamInterface<InterleaveCase> {};

TEST_P(InterleaveTest, ARecordLoadedBeforeAnotherProcessStoresKeepsWhatThatProcessStored) {
  const InterleaveCase& c = GetParam();
  writeSetup({{"LastCacheCleanupProductVersion", Value::string("12")},
              {"OtherComponentsKey", Value::integer(5)}});
  int loaded[2], go[2];
  ASSERT_EQ(::pipe(loaded), 0);
  ASSERT_EQ(::pipe(go), 0);

  // The cleanup run: loads at its start, stores at its end.
  pid_t run = spawn([&] {
    VFPerUserState record;
    record.loadFromUserDefaults();
    if (::write(loaded[1], "l", 1) != 1) return 10;
    waitForByte(go[0]);
    const Row& row = rowFor(c.laterKey);
    row.set(record, row.type == Type::Boolean ? Value::boolean(true) : Value::string("later"));
    store(record, c.how);
    return 0;
  });
  waitForByte(loaded[0]);
  // Another component, in between.
  pid_t other = spawn([&] {
    VFPerUserState record;
    record.loadFromUserDefaults();
    record.setDidSeeCloudSetup(true);
    record.setPreviousSystemVersion(std::string("earlier"));
    return record.writeToDefaults() ? 0 : 11;
  });
  ASSERT_EQ(waitFor(other), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(waitFor(run), 0);
  for (int fd : {loaded[0], loaded[1], go[0], go[1]}) ::close(fd);

  Value::Dictionary stored = readSetup();
  for (const auto& [key, value] : c.expected) {
    SCOPED_TRACE(key);
    ASSERT_EQ(stored.count(key), 1u);
    EXPECT_EQ(stored.at(key), value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterleaveTest,
    ::testing::Values(
        InterleaveCase{"DifferentKeysBothSurvive", Store::ChangedKeys,
                       "LastCacheCleanupStillRunning",
                       {{"DidSeeCloudSetup", Value::boolean(true)},
                        {"PreviousSystemVersion", Value::string("earlier")},
                        {"LastCacheCleanupStillRunning", Value::boolean(true)},
                        {"LastCacheCleanupProductVersion", Value::string("12")},
                        {"OtherComponentsKey", Value::integer(5)}}},
        InterleaveCase{"SameKeyTheLaterStoreWins", Store::ChangedKeys, "PreviousSystemVersion",
                       {{"DidSeeCloudSetup", Value::boolean(true)},
                        {"PreviousSystemVersion", Value::string("later")}}},
        // Positive control: storing every field sets the other process's
        // boolean back to what the run loaded.
        InterleaveCase{"ControlEveryFieldLosesTheOtherKey", Store::EveryField,
                       "LastCacheCleanupStillRunning",
                       {{"DidSeeCloudSetup", Value::boolean(false)},
                        {"LastCacheCleanupStillRunning", Value::boolean(true)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight processes, each with a record loaded once at its start and a
// string field of its own, store 40 new values each, in rounds: a process
// checks that the file still holds the value it stored last only once every
// process has made its store of that round, so that seven other stores
// always come between a store and its check, however the processes are
// scheduled. 320 checks in all.
constexpr int kProcesses = 8;
constexpr int kStores = 40;
constexpr const char* kOwnKeys[kProcesses] = {
    "PreviousSystemVersion",      "PreviousBuildVersion",
    "LastSeenFennowBuildVersion", "LastSeenCloudProductVersion",
    "LastSeenSyncProductVersion", "LastSeenSkyvelStorageServicesProductVersion",
    "LastPreLoginTasksPerformedBuild", "LastPreLoginTasksPerformedVersion"};

class ManyWritersTest : public StateTest {
 protected:
  // How many of the 320 checks found the process's last value kept.
  int keptValues(Store how) {
    Value::Dictionary initial;
    for (const char* key : kOwnKeys) initial.emplace(key, Value::string("initial"));
    writeSetup(initial);
    int start[2];
    EXPECT_EQ(::pipe(start), 0);
    const std::string file = setupFile();
    // Each process's last finished round, shared across the forks.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>) * kProcesses, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(shared, MAP_FAILED);
    auto* rounds = new (shared) std::atomic<int>[kProcesses]{};
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      children.push_back(spawn([&, p] {
        ::close(start[1]);
        VFPerUserState record;
        record.loadFromUserDefaults();
        waitForByte(start[0]);  // all start together when the pipe closes
        const Row& row = rowFor(kOwnKeys[p]);
        int kept = 0;
        auto check = [&](int n) {
          Value held = vfhost::plist::readDictionaryFile(file).find(row.key);
          kept += held == Value::string(std::to_string(p) + "-" + std::to_string(n));
        };
        for (int n = 1; n <= kStores; ++n) {
          if (n > 1) check(n - 1);
          row.set(record, Value::string(std::to_string(p) + "-" + std::to_string(n)));
          store(record, how);
          rounds[p].store(n);
          // A process that died holds no one up for long.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (std::chrono::steady_clock::now() < deadline &&
                 std::any_of(rounds, rounds + kProcesses, [n](const std::atomic<int>& r) { return r.load() < n; }))
            ::usleep(200);
        }
        check(kStores);
        return kept;
      }));
    }
    ::close(start[0]);
    ::close(start[1]);
    int kept = 0;
    for (pid_t child : children) {
      int code = waitFor(child);
      EXPECT_LE(code, kStores);
      if (code >= 0 && code <= kStores) kept += code;
    }
    ::munmap(shared, sizeof(std::atomic<int>) * kProcesses);
    return kept;
  }
};

TEST_F(ManyWritersTest, EightProcessesOfFortyStoresEachKeepAllTheirValues) {
  EXPECT_EQ(keptValues(Store::ChangedKeys), kProcesses * kStores);
  for (int p = 0; p < kProcesses; ++p)
    EXPECT_EQ(readSetup().at(kOwnKeys[p]), Value::string(std::to_string(p) + "-40"));
}

TEST_F(ManyWritersTest, ControlStoringEveryFieldLosesValues) {
  const int kept = keptValues(Store::EveryField);
  std::printf("storing every field: %d of %d values kept\n", kept, kProcesses * kStores);
  EXPECT_LT(kept, kProcesses * kStores);
}

// ---------------------------------------------------------------------------
// A domain file that repeats a key, as other writers make them.

using vfsupport::testing::RecordingHandle;

TEST_F(StateTest, RepeatedKeyKeepsTheRecordedVersionAndTheForeignKeysAndIsRewrittenOnce) {
  std::filesystem::create_directories(preferencesFolder());
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>LastCacheCleanupProductVersion</key>\t<string>12</string>\n"
      "\t<key>OtherComponentsKey</key>\t<dict><key>a</key><integer>1</integer>"
      "<key>a</key><integer>2</integer></dict>\n"
      "\t<key>DidSeeCloudSetup</key>\t<false/>\n"
      "\t<key>DidSeeCloudSetup</key>\t<true/>\n"
      "</dict>\n</plist>\n";
  std::ofstream(setupFile(), std::ios::binary) << xml;

  auto manager = VFLogManager::sharedManager();
  auto previous = manager->connObj();
  auto handle = std::make_shared<RecordingHandle>();
  manager->setConnObj(handle);

  VFPerUserState record;
  record.loadFromUserDefaults();
  EXPECT_EQ(record.lastCacheCleanupProductVersion(), std::optional<std::string>("12"));
  EXPECT_TRUE(record.didSeeCloudSetup());  // the last of the two
  record.loadFromUserDefaults();           // told once, not at every read
  ASSERT_TRUE(record.writeToDefaults());   // nothing changed: rewritten all the same
  manager->setConnObj(previous);

  // The strict reader reads it now: the repeat is gone, nothing was kept aside.
  Value::Dictionary stored = readSetup();
  EXPECT_EQ(stored.at("LastCacheCleanupProductVersion"), Value::string("12"));
  EXPECT_EQ(stored.at("DidSeeCloudSetup"), Value::boolean(true));
  EXPECT_EQ(stored.at("OtherComponentsKey"), Value::dictionary({{"a", Value::integer(2)}}));
  EXPECT_FALSE(std::filesystem::exists(setupFile() + ".bad"));
  EXPECT_THAT(handle->texts(),
              ::testing::ElementsAre(::testing::HasSubstr("repeats a key"), "Writing per-user state"));
}

// ---------------------------------------------------------------------------
// The clear writes what it blanks even where the record held the same.

TEST_F(StateTest, ClearBlanksKeysAnotherProcessStoredAfterTheLoad) {
  VFPerUserState record;
  record.loadFromUserDefaults();
  writeSetup({{"DidSeeCloudSetup", Value::boolean(true)},
              {"LastSeenSyncProductVersion", Value::string("9")},
              {"DidSeeRidgelSetup", Value::boolean(true)}});
  record._clearPreferences();
  Value::Dictionary stored = readSetup();
  EXPECT_EQ(stored.at("DidSeeCloudSetup"), Value::boolean(false));
  EXPECT_EQ(stored.at("LastSeenSyncProductVersion"), Value::string(""));
  // Left alone by the clear and not changed by this record: the other's value stays.
  EXPECT_EQ(stored.at("DidSeeRidgelSetup"), Value::boolean(true));
}

TEST_F(StateTest, AFailedStoreIsRetriedEvenWhenTheFieldWentBack) {
  VFPerUserState record;
  record.loadFromUserDefaults();
  std::filesystem::create_directories(home_ + "/.config");
  std::ofstream(home_ + "/.config/ambrel") << "a file where a folder should be";
  record.setDidSeeCloudSetup(true);
  EXPECT_FALSE(record.writeToDefaults());
  record.setDidSeeCloudSetup(false);
  std::filesystem::remove(home_ + "/.config/ambrel");
  ASSERT_TRUE(record.writeToDefaults());
  EXPECT_EQ(readSetup().at("DidSeeCloudSetup"), Value::boolean(false));
}

}  // namespace
}  // namespace vfstate::testing
