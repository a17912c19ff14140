// SPDX-License-Identifier: MIT
#include "plugin/qazu_plugin.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "host/base/format.h"
#include "host/bus/notify.h"
#include "host/prefs/plist.h"
#include "host/system/run_lock.h"
#include "host/bus/stop_signals.h"
#include "plugin/cache_walk.h"
#include "plugin/deferred_removal.h"
#include "plugin/low_disk.h"
#include "plugin/outcome_report.h"
#include "plugin/qazu_test_support.h"
#include "state/per_user_state.h"
#include "support/log_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qazu::RunRequest;

RunRequest deferredRun() { return RunRequest{.mode = qazu::RemovalMode::Deferred}; }

// What a run reported to its host.
struct Reports {
  // Progress comes from the run's repeating timer as well as from the run itself, so both
  // callbacks take this mutex before they touch the fields.
  std::mutex mutex;
  std::vector<float> progress;
  int completions = 0;
  bool success = false;
  // Starts false, so a completion that never came cannot pass for one without an error.
  bool nullError = false;
  // Starts true and only ever turns false: a single report with a status text is enough to fail
  // the check.
  bool nullStatus = true;

  // The returned callback keeps a plain pointer to this object, which therefore has to outlive the
  // run it is handed to.
  CompletionHandler completion() {
    return [this](bool ok, std::shared_ptr<const VFError> error) {
      std::lock_guard lock(mutex);
      ++completions;
      success = ok;
      nullError = error == nullptr;
    };
  }
  // Same lifetime rule as the completion, and a tick may still be under way just after the run has
  // returned.
  ProgressHandler progressHandler() {
    return [this](float fraction, const std::string* status) {
      std::lock_guard lock(mutex);
      progress.push_back(fraction);
      if (status) nullStatus = false;
    };
  }
};

// Each test has its own root, home, record and waits; only the session bus
// is the process's (the notification service connects once per process).
class CleanupRun : public qazu::testing::TempHomeTest {
 protected:
  static void SetUpTestSuite() { qazu::testing::usePrivateSessionBus(); }
  void SetUp() override {
    TempHomeTest::SetUp();
    // The version the gate compares with: a record that already holds 20.1 is skipped, and one
    // without a version is cleaned.
    setProductVersion("20.1");
    fs::create_directories(root_ + "/var/tmp");
    holding_ = qazu::holdingFolderPath();
    // Two kinds of entry: the first names the contents of a folder, which itself stays, and the
    // second names an item that goes as a whole.
    writeFile(qazu::cacheLocationListPath(), "~/.cache/test-thumbs/*\n~/.cache/test-item\n");
    writeFile(home_ + "/.cache/test-thumbs/a.png", "a");
    writeFile(home_ + "/.cache/test-thumbs/sub/b.png", "b");
    writeFile(home_ + "/.cache/test-item", "c");
  }

  // A plug-in object working with this test's record.
  std::shared_ptr<QazuPlugin> makePlugin(std::chrono::nanoseconds waitTimeout = 60s) const {
    // The plug-in shares state_ with the test, so a flag set on it beforehand is seen by the run,
    // and the run's changes can be read from it afterwards.
    return qazu::testing::pluginWithRecord(state_, waitTimeout);
  }
  // Another run's lock, as a run in another process would hold it.
  vfhost::RunLock holdRunLock() const {
    // The caller has to keep the returned lock in a variable for as long as the other run is meant
    // to be alive.
    vfhost::RunLock lock = vfhost::RunLock::tryAcquireForUser(kCleanupRunLockName);
    EXPECT_TRUE(lock.held()) << lock.path() << ": " << lock.error();
    return lock;
  }
  // The shared log manager's journal entries while it lives; the journal
  // it had is put back after.
  struct RecordedJournal {
    // The member initialisers below run before this body, so saved already holds the old journal
    // when entries takes its place.
    RecordedJournal() { VFLogManager::sharedManager()->setConnObj(entries); }
    ~RecordedJournal() { VFLogManager::sharedManager()->setConnObj(saved); }
    std::shared_ptr<VFLogHandle> saved = VFLogManager::sharedManager()->connObj();
    std::shared_ptr<vfsupport::testing::RecordingHandle> entries =
        std::make_shared<vfsupport::testing::RecordingHandle>();
  };

  // Without a bus address no post can be counted on to arrive, so tests that depend on delivery
  // skip themselves or leave out that check.
  bool haveBus() const { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }
  bool logged(const std::string& line) const { return log_.contains(line); }
  // Reads the preferences file itself and not state_, so a value found here was really stored and
  // not just changed in memory.
  vfhost::plist::Value stored(const char* key) const {
    return vfhost::plist::readDictionaryFile(
               home_ + "/.config/ambrel/preferences/com.ostrel.Ambrel.plist")
        .find(key);
  }

  // A record of the test's own: every flag clear, no version recorded.
  const std::shared_ptr<VFPerUserState> state_ = std::make_shared<VFPerUserState>();
  std::string holding_;
  qazu::testing::LogCapture log_;
};

using QazuContract = qazu::testing::TempHomeTest;

TEST_F(QazuContract, Answers) {
  auto plugin = qazu::testing::pluginWithRecord(std::make_shared<VFPerUserState>());
  std::shared_ptr<VFFirstLoginConfiguration> base = plugin;
  EXPECT_EQ(base->pluginIdentifier(), "com.ostrel.zinnet.Qazu");
  EXPECT_EQ(base->pluginDisplayName(), "free disk space");  // no catalogs beside a test binary
  EXPECT_EQ(base->estimatedCompletionTime(), 0.5);
  EXPECT_EQ(base->maximumTimeToLive(), 5.0);
  EXPECT_TRUE(base->isDiskIOBound());
  // The cast goes by the object's real type: the plug-in does not offer the optional protocol.
  EXPECT_EQ(dynamic_cast<VFFirstLoginOptional*>(base.get()), nullptr);
  // A cast across to a sibling base: a host holding just the configuration interface can reach the
  // run report this way.
  auto* outcome = dynamic_cast<VFFirstLoginOutcome*>(base.get());
  ASSERT_NE(outcome, nullptr);
  // No run has happened yet, so the report is built from a default outcome and an empty failure
  // text, which counts as Done.
  EXPECT_EQ(outcome->lastRunReport().status, VFFirstLoginRunStatus::Done);
  EXPECT_EQ(plugin->elapsedTime(), 0.0);
}

TEST_F(CleanupRun, SkipPathReportsZeroThenOneAndTouchesNothing) {
  // The recorded version equals the current one, so the gate ends the run before any cache
  // location is read.
  state_->setLastCacheCleanupProductVersion("20.1");
  std::atomic<int> posted{0};
  auto observation = vfhost::notify::observe(kCacheCleanupCompleteNotification, [&] { ++posted; });
  Reports reports;
  auto plugin = makePlugin();
  plugin->completeSetupWithHandler(reports.completion(), reports.progressHandler());

  // The comparison can be exact because the gate's path returns before the progress timer is
  // created: 0 at the start, 1 at the skip, and no ticks.
  EXPECT_EQ(reports.progress, (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(reports.completions, 1);
  EXPECT_TRUE(reports.success && reports.nullError && reports.nullStatus);
  EXPECT_FALSE(state_->lastCacheCleanupStillRunning());
  // The holding folder is prepared only after the gate has let a run through.
  EXPECT_FALSE(fs::exists(holding_));
  EXPECT_TRUE(fs::exists(home_ + "/.cache/test-item"));
  // Notifications arrive asynchronously, so a wrongly sent one gets time to show up before the
  // count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(posted.load(), 0);
}

TEST_F(CleanupRun, FullRunInNormalModeCleansAndStores) {
  std::atomic<int> posted{0};
  auto observation = vfhost::notify::observe(kCacheCleanupCompleteNotification, [&] { ++posted; });
  Reports reports;
  auto plugin = makePlugin();
  plugin->completeSetupWithHandler(reports.completion(), reports.progressHandler());

  {
    std::lock_guard lock(reports.mutex);
    ASSERT_FALSE(reports.progress.empty());
    EXPECT_EQ(reports.progress.front(), 0.0f);
    // With a period of one second and an estimate of 0.5 seconds, the first tick already gives
    // min(1, 1.0 / 0.5) = 1, so whatever follows the start report is 1, however many ticks there
    // were.
    for (size_t i = 1; i < reports.progress.size(); ++i) EXPECT_EQ(reports.progress[i], 1.0f);
    EXPECT_EQ(reports.completions, 1);
    EXPECT_TRUE(reports.success && reports.nullError && reports.nullStatus);
  }
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-item"));
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-thumbs/a.png"));
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-thumbs/sub"));
  EXPECT_TRUE(fs::is_directory(home_ + "/.cache/test-thumbs"));
  EXPECT_TRUE(fs::is_directory(holding_));  // made in the normal mode too
  EXPECT_FALSE(state_->lastCacheCleanupStillRunning());
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
  EXPECT_EQ(*stored("LastCacheCleanupProductVersion").asString(), "20.1");
  EXPECT_TRUE(logged("Cache cleanup: " + home_ + "/.cache/test-thumbs/a.png"));
  if (haveBus()) {
    // Waits up to 100 times 20 ms, or two seconds, since the post may be delivered after the run
    // has returned.
    for (int i = 0; i < 100 && posted.load() == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(posted.load(), 1);
  }
}

TEST_F(CleanupRun, DeferredRunPostsOnlyAfterTheBackgroundRemoval) {
  if (!haveBus()) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
  std::atomic<int> posted{0};
  std::atomic<bool> holdingGoneAtPost{false};
  auto observation = vfhost::notify::observe(kCacheCleanupCompleteNotification, [&] {
    holdingGoneAtPost = !fs::exists(holding_);
    ++posted;
  });
  Reports reports;
  auto plugin = makePlugin();
  plugin->run(deferredRun(), reports.completion(), reports.progressHandler());

  for (int i = 0; i < 100 && posted.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(posted.load(), 1);
  EXPECT_TRUE(holdingGoneAtPost.load());
  EXPECT_TRUE(fs::is_directory(fs::path(holding_).parent_path()));
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-item"));
  EXPECT_TRUE(logged("Deferred item: " + home_ + "/.cache/test-item"));
  EXPECT_EQ(reports.completions, 1);
}

// The deferred outcome is what the background pass removed, counted under
// the location each item was listed in, before the run reports: in the
// summary, the details and the journal entry. What the holding folder held
// before goes too, uncounted.
TEST_F(CleanupRun, ADeferredRunCountsWhatItsBackgroundPassRemoved) {
  writeFile(home_ + "/.cache/test-thumbs/big", std::string(100000, 'x'));
  writeFile(home_ + "/.cache/test-item", std::string(50000, 'y'));
  fs::create_directories(holding_);
  writeFile(holding_ + "/leftover", std::string(8192, 'z'));
  const auto allocated = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  std::uint64_t thumbs = 0;
  for (const char* at : {"a.png", "big", "sub", "sub/b.png"}) thumbs += allocated(home_ + "/.cache/test-thumbs/" + at);
  const std::uint64_t item = allocated(home_ + "/.cache/test-item");
  ASSERT_GT(thumbs, 100000u);

  RecordedJournal journal;
  Reports reports;
  auto plugin = makePlugin();
  plugin->run(deferredRun(), reports.completion(), reports.progressHandler());
  EXPECT_FALSE(fs::exists(holding_));
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-item"));

  const qazu::CleanupOutcome outcome = plugin->lastOutcome();
  ASSERT_EQ(outcome.locations.size(), 2u);
  EXPECT_EQ(outcome.locations[0].removed, 4u);  // a.png, big, sub and b.png
  EXPECT_EQ(outcome.locations[0].movedAside, 3u);
  EXPECT_EQ(outcome.locations[0].bytesFreed, thumbs);
  EXPECT_EQ(outcome.locations[1].removed, 1u);
  EXPECT_EQ(outcome.locations[1].movedAside, 1u);
  EXPECT_EQ(outcome.locations[1].bytesFreed, item);
  EXPECT_EQ(outcome.failed(), 0u);

  const VFFirstLoginRunReport report = plugin->lastRunReport();
  EXPECT_EQ(report.status, VFFirstLoginRunStatus::Done);
  EXPECT_EQ(report.summary, "freed " + vfhost::humanSize(thumbs + item) +
                                " in 5 items (4 entries moved aside at once, removed in the background pass)");
  EXPECT_EQ(report.details.find("itemsRemoved").asInteger(), 5);
  EXPECT_EQ(report.details.find("itemsMovedAside").asInteger(), 4);
  EXPECT_EQ(report.details.find("bytesFreed").asInteger(), static_cast<std::int64_t>(thumbs + item));

  std::map<std::string, std::string> fields;
  for (const auto& entry : journal.entries->detailed()) {
    std::map<std::string, std::string> these(entry.fields.begin(), entry.fields.end());
    if (these["MESSAGE_ID"] == qazu::kCleanupOutcomeMessageId) fields = these;
  }
  EXPECT_EQ(fields["QAZU_DEFERRED"], "1");
  EXPECT_EQ(fields["QAZU_ITEMS_REMOVED"], "5");
  EXPECT_EQ(fields["QAZU_ITEMS_MOVED_ASIDE"], "4");
  EXPECT_EQ(fields["QAZU_BYTES_FREED"], std::to_string(thumbs + item));
  EXPECT_EQ(fields["QAZU_ITEMS_FAILED"], "0");
}

// Another run in a process of its own that holds the run lock until it is
// killed, as a run does that has stored its flag set and is still at work.
class HolderProcess {
 public:
  HolderProcess() {
    int ready[2];
    if (pipe(ready) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      vfhost::RunLock lock = vfhost::RunLock::tryAcquireForUser(kCleanupRunLockName);
      const char byte = lock.held() ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      for (;;) pause();
    }
    char byte = 0;
    held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
    close(ready[1]);
  }
  ~HolderProcess() { kill(); }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  bool held() const { return held_; }
  // Dies as a killed run does: the kernel lets its lock go.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// How a wait for another run ends, and what it leaves stored. A post (which
// anyone on the bus can make) or the time-out while the other run still
// holds the lock must not store its flag cleared: if that run then dies,
// the next run has to see the flag set and finish the work. Once the lock
// is free, the flag the other run stored decides, whatever was posted: one
// that died with it set has its work finished at once. Only with no lock to
// be had does the wait store it cleared.
struct WaitCase {
  const char* name;
  enum class Other { HoldsTheLock, DiesThenPosts, NoLockToBeHad } other;
  bool posted;  // else the time-out ends the wait
  bool storesCleared;
  const char* skipReason;  // nullptr: the run finishes the other's work
};

void PrintTo(const WaitCase& row, std::ostream* os) { *os << row.name; }

class WaitForAnotherRun : public CleanupRun, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitForAnotherRun, StoresTheFlagClearedOnlyWhenTheOtherRunIsGone) {
  const WaitCase& row = GetParam();
  if (row.posted && !haveBus()) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
  // As the other run's version gate left it: flag and version stored.
  state_->setLastCacheCleanupStillRunning(true);
  state_->setLastCacheCleanupProductVersion("20.1");
  ASSERT_TRUE(state_->writeToDefaults());
  std::optional<HolderProcess> holder;
  if (row.other == WaitCase::Other::NoLockToBeHad) {
    // A folder where the lock file should be: no lock, the preferences
    // still work.
    fs::create_directories(home_ + "/.config/ambrel/preferences/" + kCleanupRunLockName);
  } else {
    holder.emplace();
    ASSERT_TRUE(holder->held());
  }
  std::jthread poster;
  if (row.posted) {
    poster = std::jthread([&] {
      std::this_thread::sleep_for(300ms);
      if (row.other == WaitCase::Other::DiesThenPosts) holder->kill();
      (void)vfhost::notify::post(kCacheCleanupCompleteNotification);  // a lost post fails the wait below
    });
  }
  Reports reports;
  auto plugin = makePlugin(row.posted ? 30s : 300ms);
  auto started = std::chrono::steady_clock::now();
  plugin->completeSetupWithHandler(reports.completion(), reports.progressHandler());
  if (poster.joinable()) poster.join();

  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_GE(std::chrono::steady_clock::now() - started, row.posted ? 200ms : 300ms);
  EXPECT_TRUE(logged("Cache cleanup: another instance already running"));
  EXPECT_EQ(logged("com.ostrel.zinnet.qazu.cachecleanupcomplete"), row.posted);
  EXPECT_EQ(reports.completions, 1);
  EXPECT_TRUE(reports.success && reports.nullError);
  if (!row.skipReason) {
    EXPECT_TRUE(logged("Cache cleanup: the previous run did not finish; finishing its work"));
    EXPECT_FALSE(plugin->lastOutcome().skipped) << plugin->lastOutcome().skipReason;
    EXPECT_FALSE(fs::exists(home_ + "/.cache/test-item"));
    EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
    return;
  }
  EXPECT_EQ(reports.progress, (std::vector<float>{0.0f}));
  EXPECT_TRUE(plugin->lastOutcome().skipped);
  EXPECT_EQ(plugin->lastOutcome().skipReason, row.skipReason);
  EXPECT_TRUE(plugin->lastOutcome().stateStored);
  EXPECT_TRUE(fs::exists(home_ + "/.cache/test-item"));  // deleted nothing
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), !row.storesCleared);
  // Nor does the record hold it cleared for a later store of anyone's.
  EXPECT_EQ(state_->lastCacheCleanupStillRunning(), !row.storesCleared);
  if (row.storesCleared) return;

  // The other run dies: the next run, with what it loads from the file,
  // finishes its work instead of skipping the version it recorded.
  holder->kill();
  auto next = std::make_shared<VFPerUserState>();
  next->loadFromUserDefaults();
  auto recovery = qazu::testing::pluginWithRecord(next, 300ms);
  Reports again;
  recovery->completeSetupWithHandler(again.completion(), again.progressHandler());
  EXPECT_TRUE(logged("Cache cleanup: the previous run did not finish; finishing its work"));
  EXPECT_FALSE(recovery->lastOutcome().skipped) << recovery->lastOutcome().skipReason;
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-item"));
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WaitForAnotherRun,
    ::testing::Values(
        WaitCase{"PostedWhileTheOtherHoldsTheLock", WaitCase::Other::HoldsTheLock, true, false,
                 "another cleanup ran at the same time"},
        WaitCase{"TimedOutWhileTheOtherHoldsTheLock", WaitCase::Other::HoldsTheLock, false, false,
                 "another cleanup was still running"},
        WaitCase{"PostedAfterTheOtherDied", WaitCase::Other::DiesThenPosts, true, true, nullptr},
        WaitCase{"TimedOutWithNoLockToBeHad", WaitCase::Other::NoLockToBeHad, false, true,
                 "another cleanup was still running"},
        WaitCase{"PostedWithNoLockToBeHad", WaitCase::Other::NoLockToBeHad, true, true,
                 "another cleanup ran at the same time"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CleanupRun, AFlagLeftByADeadRunIsFinishedWithoutWaiting) {
  // The flag reads set, the version is recorded, and nobody holds the lock:
  // the run that set them died.
  state_->setLastCacheCleanupStillRunning(true);
  // With this version recorded the gate alone would skip the run; finishing a dead run has to go
  // round the gate.
  state_->setLastCacheCleanupProductVersion("20.1");
  Reports reports;
  auto plugin = makePlugin(30s);
  auto started = std::chrono::steady_clock::now();
  plugin->completeSetupWithHandler(reports.completion(), reports.progressHandler());

  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(logged("Cache cleanup: the previous run did not finish; finishing its work"));
  EXPECT_FALSE(logged("Cache cleanup: another instance already running"));
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-item"));
  EXPECT_FALSE(state_->lastCacheCleanupStillRunning());
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
  EXPECT_EQ(reports.completions, 1);
  // Tells this path from the two skipping ones, which also complete with success and clear the
  // flag.
  EXPECT_FALSE(plugin->lastOutcome().skipped);
}

// A run without the version gate goes whatever version is recorded, and
// leaves that version as it is: on its own, and when it finishes the work
// of a run that died. A version above the running one ("20.1") is what the
// gate would skip at, and what recording the running one would overwrite.
struct UngatedCase {
  const char* name;
  bool deadRunBefore;
  bool deferred;
};

void PrintTo(const UngatedCase& c, std::ostream* os) { *os << c.name; }

class UngatedRun : public CleanupRun, public ::testing::WithParamInterface<UngatedCase> {};

TEST_P(UngatedRun, GoesAndKeepsTheRecordedVersion) {
  const UngatedCase& c = GetParam();
  state_->setLastCacheCleanupProductVersion("99.0");
  state_->setLastCacheCleanupStillRunning(c.deadRunBefore);
  Reports reports;
  auto plugin = makePlugin();
  plugin->run(RunRequest{.mode = c.deferred ? qazu::RemovalMode::Deferred : qazu::RemovalMode::Normal,
                         .gate = qazu::RunGate::None,
                         .trigger = qazu::RunTrigger::OnDemand},
              reports.completion(), reports.progressHandler());

  EXPECT_EQ(reports.completions, 1);
  EXPECT_TRUE(reports.success);
  EXPECT_FALSE(plugin->lastOutcome().skipped);
  EXPECT_FALSE(logged("Cache cleanup skipped due to version check: (99.0)"));
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-item"));
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-thumbs/a.png"));
  EXPECT_EQ(*stored("LastCacheCleanupProductVersion").asString(), "99.0");
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
  EXPECT_TRUE(plugin->lastOutcome().stateStored);
}

INSTANTIATE_TEST_SUITE_P(Requests, UngatedRun,
                         ::testing::Values(UngatedCase{"normal", false, false}, UngatedCase{"deferred", false, true},
                                           UngatedCase{"finishing_a_dead_run", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A low-disk run tells the notifier what it freed, once, and only when it
// freed something; another trigger never tells it. The hourly gate leaves
// the recorded version as it is and keeps what the run left for the next.
TEST_F(CleanupRun, OnlyALowDiskRunThatFreedSomethingAnnouncesIt) {
  state_->setLastCacheCleanupProductVersion("99.0");
  const auto runWith = [this](qazu::RunTrigger trigger, qazu::RunGate gate) {
    std::vector<std::uint64_t> told;
    QazuPluginSettings settings;
    settings.stateRecord = [record = state_] { return record; };
    settings.announceFreed = [&told](std::uint64_t bytes) { told.push_back(bytes); };
    auto plugin = std::make_shared<QazuPlugin>(std::move(settings));
    Reports reports;
    plugin->run(RunRequest{.mode = qazu::RemovalMode::Normal, .gate = gate, .trigger = trigger},
                reports.completion(), reports.progressHandler());
    EXPECT_TRUE(reports.success);
    return std::pair{told, plugin->lastOutcome()};
  };
  const auto [byHand, handOutcome] = runWith(qazu::RunTrigger::OnDemand, qazu::RunGate::None);
  EXPECT_TRUE(byHand.empty());
  EXPECT_FALSE(handOutcome.freeBefore);

  writeFile(home_ + "/.cache/test-item", std::string(10000, 'c'));
  // Older than the low-disk run's default keep age.
  const timespec hoursAgo{std::time(nullptr) - 3 * 3600, 0};
  const timespec times[2] = {hoursAgo, hoursAgo};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home_ + "/.cache/test-item").c_str(), times, 0), 0);
  fs::remove(home_ + "/.config/ambrel/preferences/" + std::string(qazu::kLowDiskMemoName));
  const auto [freed, outcome] = runWith(qazu::RunTrigger::LowDisk, qazu::RunGate::Hourly);
  EXPECT_FALSE(outcome.skipped);
  EXPECT_EQ(freed, std::vector<std::uint64_t>{outcome.bytesFreed()});
  EXPECT_GT(outcome.bytesFreed(), 0u);
  EXPECT_TRUE(outcome.freeBefore && outcome.freeAfter);
  EXPECT_EQ(*stored("LastCacheCleanupProductVersion").asString(), "99.0");
  EXPECT_TRUE(qazu::readLowDiskMemo());

  // Nothing left to free: the memory is an hour old, so the run goes, and
  // tells no one.
  ASSERT_TRUE(qazu::writeLowDiskMemo({static_cast<std::int64_t>(std::time(nullptr)) - 3600, 1}));
  const auto [nothing, empty] = runWith(qazu::RunTrigger::LowDisk, qazu::RunGate::Hourly);
  EXPECT_FALSE(empty.skipped);
  EXPECT_EQ(empty.bytesFreed(), 0u);
  EXPECT_TRUE(nothing.empty());
}

// Stopped before it walks, a run without the gate has still stored its
// running flag set, so that the next run finishes its work.
TEST_F(CleanupRun, AnUngatedRunStoresItsFlagBeforeItWalks) {
  vfhost::requestStopForTesting(SIGTERM);
  Reports reports;
  auto plugin = makePlugin();
  plugin->run(RunRequest{.gate = qazu::RunGate::None}, reports.completion(), reports.progressHandler());
  vfhost::requestStopForTesting(0);

  EXPECT_FALSE(reports.success);
  EXPECT_EQ(plugin->lastFailure(), "stopped by SIGTERM");
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), true);
  EXPECT_FALSE(stored("LastCacheCleanupProductVersion"));
  EXPECT_TRUE(fs::exists(home_ + "/.cache/test-item"));
}

TEST_F(CleanupRun, AHolderThatDiesDuringTheWaitHasItsWorkDone) {
  // The other run, in a process of its own, holds the lock with the flag
  // stored set, and dies while this run waits for it.
  state_->setLastCacheCleanupStillRunning(true);
  state_->setLastCacheCleanupProductVersion("20.1");
  // Once the lock goes free, the waiting run may load the record again to see how the holder
  // ended, so the flag must be in the file and not just in state_.
  ASSERT_TRUE(state_->writeToDefaults());
  // Carries one byte from the child once it has tried the lock; without it the run below could get
  // to the lock first.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Empties the output buffers before the fork, so that the child has no copy of pending text to
  // write a second time.
  std::fflush(nullptr);
  const pid_t holder = fork();
  if (holder == 0) {
    vfhost::RunLock lock = vfhost::RunLock::tryAcquireForUser(kCleanupRunLockName);
    const char byte = lock.held() ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    // Keeps the lock until the signal comes; the child must never return into the test framework.
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  std::jthread killer([holder] {
    std::this_thread::sleep_for(500ms);
    // SIGKILL cannot be caught, so the child clears no flag and posts nothing: the lock goes free
    // only because the process ends.
    kill(holder, SIGKILL);
  });
  Reports reports;
  auto plugin = makePlugin(30s);
  auto started = std::chrono::steady_clock::now();
  plugin->completeSetupWithHandler(reports.completion(), reports.progressHandler());
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  // About 500 ms until the kill, up to 200 ms until the next poll and 500 ms of grace for a late
  // post make some 1.2 seconds before the work starts.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(logged("Cache cleanup: another instance already running"));  // it did wait
  EXPECT_TRUE(logged("Cache cleanup: the previous run did not finish; finishing its work"));
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-item"));
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
  EXPECT_FALSE(plugin->lastOutcome().skipped);
}

// What a deferred run that died left in the holding folder is removed by the
// run that finishes its work, in either mode: in the normal mode in place at
// full pace (no tarpit), before the walk. Without a dead run behind it a
// normal run leaves the holding folder to the boot's removal.
struct LeftoverCase {
  const char* name;
  bool deferred;
  bool deadRun;
  bool holdingLeft;  // the holding folder still there afterwards
  std::set<std::string> left;
};

void PrintTo(const LeftoverCase& row, std::ostream* os) { *os << row.name; }

class HoldingLeftovers : public CleanupRun, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(HoldingLeftovers, OfADeadRunAreRemovedInEitherMode) {
  const LeftoverCase& row = GetParam();
  if (row.deadRun) {
    state_->setLastCacheCleanupStillRunning(true);
    state_->setLastCacheCleanupProductVersion("20.1");
  }
  for (const char* what : {"f:thumbs/a.png", "f:thumbs/sub/b.png", "f:test-item.1"}) make(holding_, what);
  const std::int32_t paced = qazu::tarpitCount();
  Reports reports;
  auto plugin = makePlugin(300ms);
  plugin->run(row.deferred ? deferredRun() : RunRequest{}, reports.completion(), reports.progressHandler());

  EXPECT_EQ(reports.completions, 1);
  EXPECT_FALSE(plugin->lastOutcome().skipped) << plugin->lastOutcome().skipReason;
  EXPECT_EQ(logged("Cache cleanup: the previous run did not finish; finishing its work"), row.deadRun);
  EXPECT_FALSE(fs::exists(home_ + "/.cache/test-item"));
  EXPECT_EQ(fs::is_directory(holding_), row.holdingLeft);
  EXPECT_EQ(tree(holding_), row.left);
  if (!row.deferred) EXPECT_EQ(qazu::tarpitCount(), paced);  // not a single pause
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HoldingLeftovers,
    ::testing::Values(LeftoverCase{"NormalRecovery", false, true, true, {}},
                      LeftoverCase{"DeferredRecovery", true, true, false, {}},
                      LeftoverCase{"NormalRunWithoutADeadRun", false, false, true,
                                   {"thumbs", "thumbs/a.png", "thumbs/sub", "thumbs/sub/b.png",
                                    "test-item.1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A host with several plug-ins shares one record: what another component
// changed in it and has not stored yet must outlive this run's wait for the
// other cleanup, which re-reads only what that run stored (the running flag
// and the version). Run as an ordinary user, whose record reads the file.
TEST_F(CleanupRun, TheWaitKeepsAnotherComponentsUnsavedChange) {
  constexpr uid_t kUser = 4242;
  if (getuid() == 248) GTEST_SKIP() << "needs an ordinary user or root";
  const std::string top = top_, home = home_;
  const vfhost::testing::ChildOutcome child = vfhost::testing::runInChild([&](std::string& verdict) {
    verdict = [&]() -> std::string {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the lock's poll ends the wait; the parent's bus is not ours
      if (getuid() == 0) {
        if (chmod(top.c_str(), 0755) != 0) return "chmod";
        for (const auto& entry : fs::recursive_directory_iterator(home)) (void)lchown(entry.path().c_str(), kUser, kUser);
        if (chown(home.c_str(), kUser, kUser) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) return "no user";
      }
      // The other run's version gate stored the flag set, and it holds the lock.
      {
        auto gate = std::make_shared<VFPerUserState>();
        gate->setLastCacheCleanupStillRunning(true);
        gate->setLastCacheCleanupProductVersion("20.1");
        if (!gate->writeToDefaults()) return "no store";
      }
      HolderProcess holder;
      if (!holder.held()) return "no holder";
      auto shared = std::make_shared<VFPerUserState>();
      shared->loadFromUserDefaults();
      shared->setDidSeeAvatarSetup(true);  // another plug-in's, not stored yet
      std::jthread finisher([&holder] {
        std::this_thread::sleep_for(300ms);
        // The other run ends: it stores the flag cleared, then lets the lock go.
        auto other = std::make_shared<VFPerUserState>();
        other->loadFromUserDefaults();
        other->setLastCacheCleanupStillRunning(false);
        (void)other->writeToDefaults();
        holder.kill();
      });
      Reports reports;
      auto plugin = qazu::testing::pluginWithRecord(shared, 30s);
      plugin->completeSetupWithHandler(reports.completion(), reports.progressHandler());
      finisher.join();
      const vfhost::plist::Value file = vfhost::plist::readDictionaryFile(
          home + "/.config/ambrel/preferences/com.ostrel.Ambrel.plist");
      std::string out = plugin->lastOutcome().skipReason;
      out += shared->didSeeAvatarSetup() ? "|kept" : "|lost";
      out += file.find("DidSeeAvatarSetup").asBoolean() == true ? "|stored" : "|not stored";
      out += shared->lastCacheCleanupStillRunning() ? "|flag set" : "|flag clear";
      out += file.find("LastCacheCleanupStillRunning").asBoolean() == false ? "|stored clear" : "|stored set";
      return out;
    }();
    return 0;
  });
  EXPECT_EQ(child.code, 0);
  EXPECT_EQ(child.message, "another cleanup ran at the same time|kept|stored|flag clear|stored clear");
}

// Asked to stop while it waits for another run: the wait ends at its next
// poll, nothing is stored (the other run's flag stays set) and the
// completion says the run was stopped.
TEST_F(CleanupRun, AStopEndsTheWaitAndStoresNothing) {
  state_->setLastCacheCleanupStillRunning(true);
  state_->setLastCacheCleanupProductVersion("20.1");
  ASSERT_TRUE(state_->writeToDefaults());
  HolderProcess holder;
  ASSERT_TRUE(holder.held());
  std::jthread stopper([] {
    std::this_thread::sleep_for(300ms);
    vfhost::requestStopForTesting(SIGTERM);
  });
  Reports reports;
  auto plugin = makePlugin(30s);
  const auto started = std::chrono::steady_clock::now();
  plugin->completeSetupWithHandler(reports.completion(), reports.progressHandler());
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  vfhost::requestStopForTesting(0);

  EXPECT_LT(took, 2s);
  EXPECT_TRUE(logged("Cache cleanup: stopped by SIGTERM; the next run finishes the work"));
  EXPECT_EQ(reports.completions, 1);
  EXPECT_FALSE(reports.success);
  EXPECT_EQ(plugin->lastFailure(), "stopped by SIGTERM");
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), true);
  EXPECT_TRUE(state_->lastCacheCleanupStillRunning());
  EXPECT_TRUE(fs::exists(home_ + "/.cache/test-item"));
}

TEST_F(CleanupRun, ALockHeldWithoutTheFlagStillMeansWait) {
  // Two runs started together: the second finds the flag clear in the record
  // it loaded, but the first holds the lock.
  vfhost::RunLock other = holdRunLock();
  Reports reports;
  auto plugin = makePlugin(300ms);
  // The flag is clear in state_, so the busy lock alone sends the run into the wait.
  plugin->completeSetupWithHandler(reports.completion(), reports.progressHandler());
  EXPECT_TRUE(logged("Cache cleanup: another instance already running"));
  EXPECT_TRUE(fs::exists(home_ + "/.cache/test-item"));
  EXPECT_TRUE(plugin->lastOutcome().skipped);
  // This reason belongs to a time-out; a wait ended by a post or by a finished holder gives
  // "another cleanup ran at the same time".
  EXPECT_EQ(plugin->lastRunReport().summary, "skipped: another cleanup was still running");
}

TEST_F(CleanupRun, EachRunWritesOneOutcomeEntry) {
  RecordedJournal journal;
  auto plugin = makePlugin();
  Reports full, skipped;
  plugin->completeSetupWithHandler(full.completion(), full.progressHandler());
  // Taken between the runs, because the plug-in keeps the outcome of its last run only.
  const VFFirstLoginRunReport first = plugin->lastRunReport();
  // The first run recorded 20.1 in the shared record, so this one stops at the gate.
  plugin->completeSetupWithHandler(skipped.completion(), skipped.progressHandler());
  const VFFirstLoginRunReport second = plugin->lastRunReport();

  std::vector<vfsupport::testing::RecordedEntry> outcomes;
  for (const auto& entry : journal.entries->detailed()) {
    // The journal also receives the runs' ordinary log lines; the message id picks out the outcome
    // entries.
    for (const auto& [name, value] : entry.fields)
      if (name == "MESSAGE_ID" && value == qazu::kCleanupOutcomeMessageId) outcomes.push_back(entry);
  }
  ASSERT_EQ(outcomes.size(), 2u);
  auto field = [](const vfsupport::testing::RecordedEntry& entry, const std::string& name) {
    for (const auto& [key, value] : entry.fields)
      if (key == name) return value;
    // A marker of its own keeps a missing field apart from an empty one: the full run must write
    // QAZU_SKIP_REASON, with nothing in it.
    return std::string("<absent>");
  };
  EXPECT_EQ(field(outcomes[0], "QAZU_SKIPPED"), "0");
  EXPECT_EQ(field(outcomes[0], "QAZU_DEFERRED"), "0");
  EXPECT_EQ(field(outcomes[0], "QAZU_SKIP_REASON"), "");
  EXPECT_EQ(field(outcomes[1], "QAZU_SKIPPED"), "1");
  EXPECT_EQ(field(outcomes[1], "QAZU_SKIP_REASON"), "same OS version 20.1");
  for (const char* name : {"QAZU_ITEMS_REMOVED", "QAZU_ITEMS_FAILED", "QAZU_BYTES_FREED",
                           "QAZU_LOCATIONS"})
    EXPECT_NE(field(outcomes[1], name), "<absent>") << name;
  EXPECT_TRUE(outcomes[0].file.ends_with("plugin/outcome_report.cpp")) << outcomes[0].file;
  EXPECT_FALSE(outcomes[0].function.empty());

  EXPECT_EQ(first.status, VFFirstLoginRunStatus::Done);
  EXPECT_TRUE(first.summary.starts_with("freed ")) << first.summary;
  EXPECT_EQ(second.summary, "skipped: same OS version 20.1");
  EXPECT_EQ(*second.details.find("skipReason").asString(), "same OS version 20.1");
  EXPECT_EQ(second.details.find("skipped").asBoolean(), true);
}

TEST_F(CleanupRun, AThrowingHostCallbackIsAFailedCallNotAnAbort) {
  std::atomic<int> completions{0};
  // Starts as the opposite of the expected result, so the check below proves that the completion
  // set it.
  bool success = true;
  std::shared_ptr<const VFError> error;
  auto plugin = makePlugin();
  plugin->completeSetupWithHandler(
      [&](bool ok, std::shared_ptr<const VFError> e) {
        ++completions;
        success = ok;
        error = std::move(e);
      },
      [](float, const std::string*) { throw std::runtime_error("progress view broke"); });
  // The first progress report throws before the record is even fetched; the exception is caught
  // around the run and becomes this one failed completion.
  EXPECT_EQ(completions.load(), 1);
  EXPECT_FALSE(success);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->description, "cache cleanup failed: progress view broke");
  EXPECT_EQ(plugin->lastRunReport().status, VFFirstLoginRunStatus::Failed);
  EXPECT_EQ(plugin->lastFailure(), "progress view broke");
}

TEST_F(CleanupRun, ARunWithoutARecordFailsAndTouchesNothing) {
  QazuPluginSettings settings;
  // A null answer makes the run throw before it tries the lock or reads the location list.
  settings.stateRecord = [] { return std::shared_ptr<VFPerUserState>(); };
  auto plugin = std::make_shared<QazuPlugin>(std::move(settings));
  Reports reports;
  plugin->completeSetupWithHandler(reports.completion(), reports.progressHandler());
  EXPECT_EQ(reports.completions, 1);
  EXPECT_FALSE(reports.success);
  EXPECT_EQ(plugin->lastFailure(), "no state record");
  EXPECT_TRUE(fs::exists(home_ + "/.cache/test-item"));
}

// With a period of 50 ms the reports come every 50 ms and each adds 50 ms:
// the background removal is held for 400 ms by its pause after the
// hundredth item.
// ---- the counters a host polls ---------------------------------------------

// Polls a plug-in's counters from another thread for as long as it lives.
struct ProgressPoller {
  explicit ProgressPoller(const QazuPlugin& plugin)
      : thread([this, &plugin](std::stop_token stop) {
          while (!stop.stop_requested()) {
            VFFirstLoginRunProgress snapshot = plugin.runProgress();
            {
              std::lock_guard lock(mutex);
              seen.push_back(snapshot);
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  std::vector<VFFirstLoginRunProgress> snapshots() {
    thread = {};
    return seen;
  }
  std::mutex mutex;
  std::vector<VFFirstLoginRunProgress> seen;
  std::jthread thread;
};

struct CountersCase {
  const char* name;
  bool deferred;
  bool totalsWanted;
};

class Counters : public CleanupRun, public ::testing::WithParamInterface<CountersCase> {};

// The run counts what it removed (the folder line's three entries below it,
// the item), against the totals it measured only when they were asked for;
// the counts never fall, in either mode, and the phase ends Done.
TEST_P(Counters, CountWhatTheRunRemoved) {
  const CountersCase& row = GetParam();
  for (int i = 0; i < 250; ++i) writeFile(home_ + "/.cache/test-thumbs/n" + std::to_string(i), "n");
  const std::uint64_t items = 3 + 250 + 1;
  auto plugin = makePlugin();
  EXPECT_EQ(plugin->runProgress().phase, VFFirstLoginRunPhase::Idle);
  auto* progress = dynamic_cast<VFFirstLoginProgress*>(static_cast<VFFirstLoginConfiguration*>(plugin.get()));
  ASSERT_NE(progress, nullptr);
  progress->setProgressTotalsWanted(row.totalsWanted);
  Reports reports;
  ProgressPoller poller(*plugin);
  plugin->run(row.deferred ? deferredRun() : RunRequest{}, reports.completion(), reports.progressHandler());
  const std::vector<VFFirstLoginRunProgress> seen = poller.snapshots();

  const VFFirstLoginRunProgress end = plugin->runProgress();
  EXPECT_EQ(end.phase, VFFirstLoginRunPhase::Done);
  EXPECT_EQ(end.totalsKnown, row.totalsWanted ? 1u : 0u);
  if (row.totalsWanted) {
    EXPECT_EQ(end.itemsTotal, items);
    EXPECT_GT(end.bytesTotal, 0u);
  }
  // The background pass also removes the holding folder itself.
  EXPECT_EQ(end.itemsDone, row.deferred ? items + 1 : items);
  // Its space is not counted as it goes.
  if (!row.deferred) EXPECT_EQ(end.bytesDone, plugin->lastOutcome().bytesFreed());
  if (row.totalsWanted && !row.deferred) EXPECT_EQ(end.bytesDone, end.bytesTotal);
  bool measured = false;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].itemsDone, seen[i - 1].itemsDone) << i;
    EXPECT_GE(seen[i].bytesDone, seen[i - 1].bytesDone) << i;
    measured |= seen[i].phase == VFFirstLoginRunPhase::Measuring;
    if (seen[i].phase == VFFirstLoginRunPhase::Done) {
      EXPECT_EQ(seen[i].itemsDone, end.itemsDone);  // Done is said only at the end
    }
  }
  if (!row.totalsWanted) EXPECT_FALSE(measured);
}

INSTANTIATE_TEST_SUITE_P(
    BothModes, Counters,
    ::testing::Values(CountersCase{"Normal", false, true}, CountersCase{"Deferred", true, true},
                      CountersCase{"NormalWithoutTotals", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Waiting for another run's lock is a phase of its own, with the time it
// has waited; a run that then does nothing ends Idle, not Done.
TEST_F(CleanupRun, CountersSayTheRunWaitsAndASkipIsNotDone) {
  vfhost::RunLock other = holdRunLock();
  auto plugin = makePlugin(700ms);
  plugin->setProgressTotalsWanted(true);
  Reports reports;
  ProgressPoller poller(*plugin);
  plugin->completeSetupWithHandler(reports.completion(), reports.progressHandler());
  const std::vector<VFFirstLoginRunProgress> seen = poller.snapshots();
  std::uint64_t waited = 0;
  for (const VFFirstLoginRunProgress& snapshot : seen) {
    EXPECT_NE(snapshot.phase, VFFirstLoginRunPhase::Walking);
    EXPECT_EQ(snapshot.itemsDone, 0u);
    if (snapshot.phase == VFFirstLoginRunPhase::Waiting) {
      EXPECT_GE(snapshot.waitedMilliseconds, waited);
      waited = snapshot.waitedMilliseconds;
    }
  }
  EXPECT_GE(waited, 300u);
  EXPECT_EQ(plugin->runProgress().phase, VFFirstLoginRunPhase::Idle);

  // The version gate's skip, after a run that did its work.
  other = vfhost::RunLock();
  Reports full, skipped;
  plugin->completeSetupWithHandler(full.completion(), full.progressHandler());
  EXPECT_EQ(plugin->runProgress().phase, VFFirstLoginRunPhase::Done);
  plugin->completeSetupWithHandler(skipped.completion(), skipped.progressHandler());
  EXPECT_TRUE(plugin->lastOutcome().skipped);
  const VFFirstLoginRunProgress end = plugin->runProgress();
  EXPECT_EQ(end.phase, VFFirstLoginRunPhase::Idle);
  EXPECT_EQ(end.itemsDone, 0u);
}

TEST_F(CleanupRun, ProgressComesAtTheGivenPeriod) {
  for (int i = 0; i < 120; ++i) writeFile(home_ + "/.cache/test-thumbs/n" + std::to_string(i), "n");
  qazu::setTarpitSleeperForTesting([](unsigned) { std::this_thread::sleep_for(400ms); });
  QazuPluginSettings settings;
  settings.stateRecord = [state = state_] { return state; };
  settings.progressPeriod = 50ms;
  auto plugin = std::make_shared<QazuPlugin>(std::move(settings));
  Reports reports;
  plugin->run(deferredRun(), reports.completion(), reports.progressHandler());
  qazu::setTarpitSleeperForTesting(nullptr);
  std::this_thread::sleep_for(100ms);  // a tick under way when the run ended

  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.completions, 1);
  ASSERT_GE(reports.progress.size(), 3u);  // the start and two ticks at least, even under load
  EXPECT_EQ(reports.progress.front(), 0.0f);
  for (std::size_t tick = 1; tick < reports.progress.size(); ++tick)
    EXPECT_NEAR(reports.progress[tick], std::min(1.0, 0.1 * static_cast<double>(tick)), 1e-5) << tick;
  EXPECT_NEAR(plugin->elapsedTime(), 0.05 * static_cast<double>(reports.progress.size() - 1), 1e-9);
}

}  // namespace
