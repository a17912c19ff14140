// SPDX-License-Identifier: MIT
// The host and the cleanup command end to end, each in a process of its own,
// on a private session bus, against a system root and home made per test.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/prefs/plist.h"
#include "host/base/test_dir.h"
#include "plugin/cache_walk.h"

// The process environment as POSIX defines it. spawn() walks it in the child to pick the few
// variables that are passed on.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Relative, to be joined to a system root.
const fs::path kBundle = fs::path(qazu::kBundlePath).relative_path();
// As root the programs run as this user: the state record of uid 0 is not
// loaded from the user's preferences, so root would never see a recorded
// version or a running flag.
constexpr uid_t kUnprivileged = 65534;

// The uid that started programs end up with: spawn() drops root to kUnprivileged, while another
// user keeps its own id. The two must agree, because holdingFolder() builds the expected folder
// name from this value.
uid_t childUid() { return geteuid() == 0 ? kUnprivileged : geteuid(); }

// Gives a tree to the user the programs run as, since files made by a root test process could not
// be removed by them. Without root it does nothing, as ownership already fits. lchown and
// symlink_status act on a link itself, so nothing outside the tree changes hands.
void chownTree(const fs::path& path) {
  if (geteuid() != 0) return;
  lchown(path.c_str(), kUnprivileged, kUnprivileged);
  if (fs::is_directory(fs::symlink_status(path)))
    for (auto& entry : fs::recursive_directory_iterator(path))
      lchown(entry.path().c_str(), kUnprivileged, kUnprivileged);
}

// Creates missing parent folders first, so tests can name a deep path directly. An existing file
// is replaced, not appended to.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so this can be used in failure messages
// without a check beforehand.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program that has been started and not yet waited for. finish() reaps the pid, so a Child is to
// be passed to it once.
struct Child {
  pid_t pid = -1;
  fs::path output, errors;
};

struct Finished {
  int status = -1;    // exit status, or -1 when killed or timed out
  std::string out;    // standard output
  std::string err;    // standard error
  std::string output; // both, standard output first
  Clock::duration took{};
};

class FirstLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, not a literal pointer, because mkdtemp replaces the X characters in place.
    char base[] = "/tmp/ambrel-e2e-XXXXXX";
    base_ = mkdtemp(base);
    // mkdtemp creates the folder with mode 0700. Programs that run under another uid could not
    // pass through it to reach their root and home.
    fs::permissions(base_, fs::perms(0755));
    fs::create_directories(base_ / "bus");
    // The daemon also runs as the unprivileged user and has to create its socket in this folder.
    chownTree(base_ / "bus");
    busAddress_ = "unix:path=" + (base_ / "bus" / "socket").string();
    // --nofork keeps the daemon in the process whose pid spawn() returned, so that
    // TearDownTestSuite can signal and reap it. With no separate errors file, both of its output
    // streams go to bus.log.
    busPid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=" + busAddress_},
                    {}, base_ / "bus.log");
    // Waits at most 250 times 20 ms, or 5 seconds, for the socket. Running out of time is not
    // reported here but by the assertion in SetUp, which prints the daemon's log.
    for (int i = 0; i < 250 && !fs::exists(base_ / "bus" / "socket"); ++i)
      std::this_thread::sleep_for(20ms);
  }
  static void TearDownTestSuite() {
    // busPid_ is -1 if no daemon was started, and kill with -1 would signal every process this
    // user may signal.
    if (busPid_ > 0) {
      kill(busPid_, SIGTERM);
      waitpid(busPid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(base_ / "bus" / "socket")) << readFile(base_ / "bus.log");
    dir_ = base_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = dir_ / "root";
    home_ = dir_ / "home";
    populate();
  }

  // The system root and the home folder in dir_.
  void populate() {
    fs::create_directories(root_ / kBundle.parent_path());
    fs::copy(fs::path(VF_STAGED_ROOT) / kBundle, root_ / kBundle,
             fs::copy_options::recursive);
    writeFile(root_ / "etc/os-release", "NAME=Test\nVERSION_ID=\"12.4\"\n");
    fs::create_directories(root_ / "var/tmp");
    fs::permissions(root_ / "var/tmp", fs::perms(01777));
    setList("~/.cache/thumbnails/*\n~/.cache/e2e-item\n");
    fillCaches();
  }

  void setList(const std::string& list) {
    writeFile(root_ / kBundle / "Resources/userCacheLocations.txt", list);
  }
  void fillCaches(int files = 3) {
    for (int i = 0; i < files; ++i)
      writeFile(home_ / ".cache/thumbnails/normal" / ("t" + std::to_string(i) + ".png"), "x");
    writeFile(home_ / ".cache/e2e-item", "item");
    writeFile(home_ / ".cache/keep/dictionary", "not a cache");
    chownTree(home_);
  }
  // files empty files in one listed folder, enough for the deferred mode's
  // paced background pass to keep a run busy for a while (2 ms an item).
  void fillLargeFolder(int files) {
    for (int i = 0; i < files; ++i)
      writeFile(home_ / ".cache/thumbnails/large" / ("t" + std::to_string(i)), "");
    chownTree(home_);
  }
  // Waits up to 30 s for a run to store its running flag; true once it has.
  bool awaitStoredRunningFlag() const {
    const auto deadline = Clock::now() + 30s;
    while (stored("LastCacheCleanupStillRunning").asBoolean() != true && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return stored("LastCacheCleanupStillRunning").asBoolean() == true;
  }
  fs::path holdingFolder() const {
    return root_ / "var/tmp" / ("ambrel-" + std::to_string(childUid())) /
           "Cleanup At Startup/Caches";
  }
  vfhost::plist::Value stored(const char* key) const {
    return vfhost::plist::readDictionaryFile(
               home_ / ".config/ambrel/preferences/com.ostrel.Ambrel.plist")
        .find(key);
  }
  void storeFlagSet() {
    fs::path folder = home_ / ".config/ambrel/preferences";
    fs::create_directories(folder);
    vfhost::plist::Value::Dictionary entries;
    entries["LastCacheCleanupStillRunning"] = vfhost::plist::Value::boolean(true);
    ASSERT_TRUE(vfhost::plist::writeDictionaryFile(vfhost::plist::Value::dictionary(entries),
                                                   folder / "com.ostrel.Ambrel.plist", 0600));
    chownTree(home_ / ".config");
  }

  // Runs a program as the test user with a clean environment of our own.
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const fs::path& output, const fs::path& errors = {},
                     const std::function<bool()>& beforeUser = {}) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    if (!errors.empty()) fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (beforeUser && !beforeUser()) _exit(125);
    if (geteuid() == 0) {
      setgroups(0, nullptr);
      if (setgid(kUnprivileged) != 0 || setuid(kUnprivileged) != 0) _exit(126);
    }
    std::vector<std::string> environment = env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      for (const char* pass : {"PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="})
        if (entry.rfind(pass, 0) == 0) environment.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  Child start(std::vector<std::string> args, std::vector<std::string> env = {},
              const std::function<bool()>& beforeUser = {}) {
    static int serial = 0;
    Child child;
    child.output = dir_ / ("output-" + std::to_string(++serial));
    child.errors = dir_ / ("errors-" + std::to_string(serial));
    env.push_back("HOME=" + home_.string());
    bool haveLang = false, haveBus = false;
    for (const auto& e : env) {
      haveLang |= e.rfind("LANG=", 0) == 0;
      haveBus |= e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0;
    }
    if (!haveBus) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
    if (!haveLang) env.push_back("LANG=C.UTF-8");
    child.pid = spawn(args, env, child.output, child.errors, beforeUser);
    started_ = Clock::now();
    return child;
  }

  Finished finish(const Child& child, std::chrono::seconds limit = 120s) {
    Finished result;
    auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
      // Polls without blocking, so that the deadline can be enforced while the child is still
      // running.
      pid_t done = waitpid(child.pid, &status, WNOHANG);
      if (done == child.pid) break;
      if (Clock::now() > deadline) {
        kill(child.pid, SIGKILL);
        // Reaps the killed child, whose status then says that a signal ended it, so the result
        // becomes -1. ADD_FAILURE is used because the ASSERT macros return without a value and do
        // not fit a function that returns one.
        waitpid(child.pid, &status, 0);
        ADD_FAILURE() << "timed out";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    result.took = Clock::now() - started_;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(child.output);
    result.err = readFile(child.errors);
    result.output = result.out + result.err;
    return result;
  }

  Finished run(std::vector<std::string> args, std::vector<std::string> env = {},
               std::chrono::seconds limit = 120s) {
    return finish(start(std::move(args), std::move(env)), limit);
  }
  std::vector<std::string> host(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{VF_FIRSTLOGIN, "--root", root_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Passes --verbose, which the tests that look for progress lines on standard error rely on.
  // Tests that compare the plain output build their own argument list.
  std::vector<std::string> cleanup(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{VF_QAZU_CLEANUP, "--root", root_.string(), "--verbose"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  static inline fs::path base_;
  static inline std::string busAddress_;
  static inline pid_t busPid_ = -1;
  fs::path dir_, root_, home_;
  Clock::time_point started_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Follows the version gate through three runs: the first cleans and records 12.4, the second finds
// the same version and skips, and the third cleans again after the version has changed.
TEST_F(FirstLogin, FirstRunCleansAndTheNextOneIsSkipped) {
  Finished first = run(host());
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(contains(first.out, "com.ostrel.zinnet.Qazu: freed ")) << first.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/thumbnails/normal"));
  EXPECT_TRUE(fs::exists(home_ / ".cache/keep/dictionary"));
  // A direct run leaves the emptied holding folder in place, whereas the deferred run in the next
  // test removes it.
  EXPECT_TRUE(fs::is_directory(holdingFolder()));
  EXPECT_EQ(*stored("LastCacheCleanupProductVersion").asString(), "12.4");
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);

  // The caches are filled again, so that a surviving e2e-item shows that the run skipped its work.
  fillCaches();
  Finished second = run(cleanup());
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(contains(second.err, "Cache cleanup skipped due to version check: (12.4)\n"))
      << second.output;
  EXPECT_EQ(second.out, "skipped: same OS version 12.4\n");
  EXPECT_TRUE(fs::exists(home_ / ".cache/e2e-item"));

  // Written without quotes, unlike the value from SetUp, so both spellings allowed in os-release
  // are read.
  writeFile(root_ / "etc/os-release", "VERSION_ID=12.5\n");
  Finished upgraded = run(host());
  EXPECT_EQ(upgraded.status, 0) << upgraded.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_EQ(*stored("LastCacheCleanupProductVersion").asString(), "12.5");
}

// Growing the descriptor table once the process has threads waits for an
// RCU grace period (tens of milliseconds): both programs grow it before
// their first thread to what the removal's pool may hold. The probe reads
// the table's size at the first pthread_create; it was 64 when the pool
// grew the table itself, after the stop-signal thread had started.
TEST_F(FirstLogin, TheDescriptorTableIsGrownBeforeTheFirstThread) {
  struct rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_cur, 128u) << "needs a soft open-file limit above 128";
  const std::size_t needed = std::min<std::size_t>(limit.rlim_cur - 1, limit.rlim_cur / 2 + 64) + 1;
  const fs::path probe = home_ / "first-thread";
  std::string sanitizer = "ASAN_OPTIONS=verify_asan_link_order=0";  // the probe comes before its runtime
  if (const char* given = std::getenv("ASAN_OPTIONS")) sanitizer += std::string(":") + given;
  const std::vector<std::string> env{sanitizer, std::string("LD_PRELOAD=") + VF_FIRST_THREAD_PROBE,
                                     "VF_FIRST_THREAD_PROBE=" + probe.string()};
  int version = 0;
  for (const auto& program : {host(), cleanup()}) {
    fillCaches();
    writeFile(root_ / "etc/os-release", "VERSION_ID=13." + std::to_string(++version) + "\n");
    fs::remove(probe);
    Finished done = run(program, env);
    EXPECT_EQ(done.status, 0) << program[0] << ": " << done.output;
    EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item")) << program[0] << ": no cleanup ran";
    const std::string seen = readFile(probe);
    ASSERT_EQ(seen.rfind("FDSize:", 0), 0u) << program[0] << " started no thread: " << seen;
    EXPECT_GE(std::stoul(seen.substr(7)), needed) << program[0];
  }
}

TEST_F(FirstLogin, DeferredRunEmptiesTheHoldingFolderInTheBackground) {
  Finished deferred = run(cleanup({"--deferred"}));
  EXPECT_EQ(deferred.status, 0) << deferred.output;
  EXPECT_TRUE(contains(deferred.output, "Deferred item: " + (home_ / ".cache/e2e-item").string()))
      << deferred.output;
  EXPECT_TRUE(contains(deferred.output, "Deferred cache cleanup complete: " +
                                            holdingFolder().string()))
      << deferred.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/thumbnails/normal"));
  EXPECT_FALSE(fs::exists(holdingFolder()));
  EXPECT_TRUE(fs::is_directory(holdingFolder().parent_path()));
  // What the background pass removed, in the summary: normal with its three
  // files, and the item.
  EXPECT_TRUE(deferred.out.starts_with("freed ")) << deferred.out;
  EXPECT_FALSE(deferred.out.starts_with("freed 0 B")) << deferred.out;
  EXPECT_TRUE(contains(deferred.out,
                       " in 5 items (2 entries moved aside at once, removed in the background pass)\n"))
      << deferred.out;
}

TEST_F(FirstLogin, DryRunListsWhatWouldGoAndTouchesNothing) {
  std::vector<std::string> args{VF_QAZU_CLEANUP, "--root", root_.string(), "--dry-run"};
  Finished dry = run(args);
  EXPECT_EQ(dry.status, 0) << dry.output;
  // The rows are the top-level entries, relative to the home folder.
  EXPECT_TRUE(contains(dry.out, "  ~/.cache/thumbnails/normal/\n")) << dry.output;
  EXPECT_TRUE(contains(dry.out, "  ~/.cache/e2e-item\n")) << dry.output;
  EXPECT_FALSE(contains(dry.out, home_.string())) << dry.output;
  EXPECT_FALSE(contains(dry.output, "keep")) << dry.output;
  // Items as a real run counts them; the rows are the entries.
  EXPECT_TRUE(contains(dry.out, " in 5 items (the 2 entries above); nothing was removed\n")) << dry.output;
  EXPECT_TRUE(fs::exists(home_ / ".cache/thumbnails/normal/t0.png"));
  EXPECT_TRUE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_FALSE(fs::exists(home_ / ".config"));

  fs::remove_all(home_ / ".cache/thumbnails");
  fs::remove(home_ / ".cache/e2e-item");
  Finished empty = run(args);
  EXPECT_EQ(empty.status, 0) << empty.output;
  EXPECT_EQ(empty.output, "nothing to remove\n");
}

TEST_F(FirstLogin, SecondRunWaitsForTheFirstAndEndsWhenItPosts) {
  // Enough items that the paced background removal keeps the first run busy.
  fillLargeFolder(1200);
  Child first = start(cleanup({"--deferred"}));
  ASSERT_TRUE(awaitStoredRunningFlag());

  Child second = start(cleanup());
  Finished waited = finish(second);
  Finished done = finish(first);
  EXPECT_EQ(done.status, 0) << done.output;
  EXPECT_EQ(waited.status, 0) << waited.output;
  EXPECT_TRUE(contains(waited.output, "Cache cleanup: another instance already running"))
      << waited.output;
  EXPECT_TRUE(contains(waited.output, "com.ostrel.zinnet.qazu.cachecleanupcomplete"))
      << waited.output;
  EXPECT_LT(waited.took, 50s);
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
}

TEST_F(FirstLogin, AStaleRunningFlagWithNoRunBehindItIsFinishedAtOnce) {
  // A run that died after the version gate: the flag and the version stored.
  storeFlagSet();
  // storeFlagSet() has already made the folder. The same file is written again, now with a version
  // equal to the one in os-release: a version check on its own would skip, yet the leftover work
  // has to be done.
  vfhost::plist::Value::Dictionary entries = {
      {"LastCacheCleanupStillRunning", vfhost::plist::Value::boolean(true)},
      {"LastCacheCleanupProductVersion", vfhost::plist::Value::string("12.4")}};
  ASSERT_TRUE(vfhost::plist::writeDictionaryFile(
      vfhost::plist::Value::dictionary(entries),
      home_ / ".config/ambrel/preferences/com.ostrel.Ambrel.plist", 0600));
  chownTree(home_ / ".config");
  Finished stale = run(cleanup());
  EXPECT_EQ(stale.status, 0) << stale.output;
  EXPECT_FALSE(contains(stale.output, "another instance already running")) << stale.output;
  EXPECT_TRUE(contains(stale.err, "Cache cleanup: the previous run did not finish; finishing its work\n"))
      << stale.output;
  EXPECT_LT(stale.took, 30s);
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);

  // Now that the flag is cleared, the matching version leads to an ordinary skip.
  Finished next = run(host());
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_TRUE(contains(next.out, "skipped: same OS version 12.4")) << next.output;
}

TEST_F(FirstLogin, ListShowsIdentifierAndLocalizedName) {
  Finished plain = run(host({"--list"}));
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_TRUE(contains(plain.output, "com.ostrel.zinnet.Qazu\tfree disk space")) << plain.output;

  // start() adds LANG=C.UTF-8 next to this, so the translation has to be picked from LANGUAGE.
  Finished german = run(host({"--list"}), {"LANGUAGE=de"});
  EXPECT_TRUE(contains(german.output, "com.ostrel.zinnet.Qazu\tSpeicherplatz freigeben"))
      << german.output;

  // Removes the translations from this test's copy only. The request for German then has to fall
  // back to the built-in name.
  fs::remove_all(root_ / kBundle / "Resources/locale");
  Finished bare = run(host({"--list"}), {"LANGUAGE=de"});
  EXPECT_TRUE(contains(bare.output, "com.ostrel.zinnet.Qazu\tfree disk space")) << bare.output;
}

TEST_F(FirstLogin, BrokenBundlesAreNamedAndTheOthersStillRun) {
  fs::path plugins = root_ / kBundle.parent_path();
  auto bundle = [&](const std::string& name, const std::string& module, const fs::path& from) {
    fs::path dir = plugins / name;
    fs::create_directories(dir);
    writeFile(dir / "Info.plist", vfhost::plist::toXML(vfhost::plist::Value::dictionary({
                                      {"Identifier", vfhost::plist::Value::string("test." + name)},
                                      {"Module", vfhost::plist::Value::string(module)},
                                      {"ABIVersion", vfhost::plist::Value::integer(1)},
                                  })).value_or(""));
    if (!from.empty()) fs::copy_file(from, dir / module);
    return dir;
  };
  bundle("AMissing.zinnet", "Missing.so", {});
  writeFile(plugins / "ABadInfo.zinnet/Info.plist", "<plist><dict><key>Module</key>");
  bundle("BNoEntry.zinnet", "NoEntry.so", VF_NO_ENTRY_MODULE);
  bundle("CWrongAbi.zinnet", "WrongAbi.so", VF_WRONG_ABI_MODULE);
  writeFile(bundle("DText.zinnet", "Text.so", {}) / "Text.so", "not a module\n");
  fs::create_directories(plugins / "ENoInfo.zinnet");
  writeFile(bundle("FHugeAbi.zinnet", "Huge.so", {}) / "Info.plist",
            "<plist><dict><key>Module</key><string>Huge.so</string>"
            "<key>ABIVersion</key><integer>18446744073709551615</integer></dict></plist>");

  Finished listed = run(host({"--list"}));
  EXPECT_EQ(listed.status, 4);
  EXPECT_TRUE(contains(listed.output, "com.ostrel.zinnet.Qazu")) << listed.output;
  for (const char* expected : {
           "cannot load AMissing.zinnet: ",
           "cannot load BNoEntry.zinnet: module has no entry VFFirstLoginPluginEntry",
           "cannot load CWrongAbi.zinnet: module was built for ABI version 99",
           "cannot load DText.zinnet: ", "cannot load ENoInfo.zinnet: no Info.plist",
           "cannot load ABadInfo.zinnet: Info.plist is not a valid property list",
           "cannot load FHugeAbi.zinnet: Info.plist declares ABI version 18446744073709551615, "
           "this host speaks 1"})
    EXPECT_TRUE(contains(listed.err, std::string("ambrel-firstlogin: ") + expected))
        << expected << "\n" << listed.output;
  EXPECT_TRUE(contains(listed.err, "No such file or directory")) << listed.output;

  Finished ran = run(host());
  EXPECT_EQ(ran.status, 4);
  EXPECT_TRUE(contains(ran.out, "com.ostrel.zinnet.Qazu: freed ")) << ran.output;
  EXPECT_TRUE(contains(ran.out, "1 completed, 0 failed, 7 could not be loaded")) << ran.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
}

TEST_F(FirstLogin, APlugInThatThrowsHasFailedAndTheOthersStillRun) {
  fs::path plugins = root_ / kBundle.parent_path();
  // One plug-in throws while it is created and so counts as not loaded. The other loads and throws
  // in its run, which counts as failed.
  for (const auto& [name, module] : {std::pair{"AThrowsInCreate.zinnet", VF_THROWING_CREATE_MODULE},
                                     std::pair{"BThrowsInRun.zinnet", VF_THROWING_RUN_MODULE}}) {
    fs::path dir = plugins / name;
    fs::create_directories(dir);
    writeFile(dir / "Info.plist", vfhost::plist::toXML(vfhost::plist::Value::dictionary({
                                      {"Module", vfhost::plist::Value::string("Module.so")},
                                      {"ABIVersion", vfhost::plist::Value::integer(1)},
                                  })).value_or(""));
    fs::copy_file(module, dir / "Module.so");
  }
  Finished ran = run(host());
  EXPECT_EQ(ran.status, 4) << ran.output;  // the highest: one could not be loaded
  EXPECT_TRUE(contains(ran.err, "cannot load AThrowsInCreate.zinnet: module failed to create its "
                                "plug-in: create threw"))
      << ran.output;
  // The Info.plist written above has no Identifier, so the name in this message does not come from
  // it.
  EXPECT_TRUE(contains(ran.err, "ambrel-firstlogin: test.throwing: failed: run threw")) << ran.output;
  EXPECT_TRUE(contains(ran.out, "com.ostrel.zinnet.Qazu: freed ")) << ran.output;
  EXPECT_TRUE(contains(ran.out, "3 plug-in(s): 1 completed, 1 failed, 1 could not be loaded"))
      << ran.output;

  // With the bundle that could not be loaded gone, the failed run is the worst outcome left and
  // the status drops from 4 to 3.
  fs::remove_all(plugins / "AThrowsInCreate.zinnet");
  Finished json = run(host({"--json"}));
  EXPECT_EQ(json.status, 3) << json.output;
  EXPECT_TRUE(contains(json.out, "\"status\": \"notCompleted\"")) << json.out;
}

TEST_F(FirstLogin, NoBusStillCompletes) {
  // An address inside the test's folder where no socket exists, so connecting fails. start() sees
  // that an address is given and does not add the suite's bus.
  std::vector<std::string> noBus{"DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                 (dir_ / "no-bus-here").string()};
  Finished full = run(cleanup(), noBus);
  EXPECT_EQ(full.status, 0) << full.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_LT(full.took, 30s);
}

// ---- command lines ---------------------------------------------------------

struct UsageCase {
  // Also becomes the suffix of the test's name, so it has to be unique and made of letters, digits
  // or underscores.
  const char* name;
  // GoogleTest finds this by argument lookup and prints the row's name in messages instead of the
  // raw bytes of the struct.
  friend void PrintTo(const UsageCase& row, std::ostream* out) { *out << row.name; }
  std::vector<std::string> args;  // after the program; "ROOT" is the test's root
  std::string message;            // on standard error after "program: "
};

class CommandLine : public FirstLogin, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CommandLine, IsRefusedWithStatusTwoBeforeAnythingIsWritten) {
  for (const char* program : {VF_FIRSTLOGIN, VF_QAZU_CLEANUP}) {
    std::vector<std::string> args{program};
    for (const std::string& a : GetParam().args) {
      std::string arg = a;
      // Replaces the word inside a longer argument too: ROOT/etc/os-release becomes the path of
      // that file under the test's root. The rows are built before any root exists, hence the
      // placeholder.
      if (auto at = arg.find("ROOT"); at != std::string::npos) arg.replace(at, 4, root_.string());
      args.push_back(arg);
    }
    Finished refused = run(args);
    const std::string name = fs::path(program).filename().string();
    SCOPED_TRACE(name);
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_EQ(refused.out, "");
    // Compares only the beginning, so a row can stop its message where the text starts to depend
    // on the test's path, as RootIsAFile does.
    EXPECT_TRUE(refused.err.starts_with(name + ": " + GetParam().message)) << refused.err;
    EXPECT_FALSE(fs::exists(home_ / ".config"));
    EXPECT_TRUE(fs::exists(home_ / ".cache/e2e-item"));
  }
}

// The function at the end supplies the suffix, giving names such as
// Refused/CommandLine.IsRefusedWithStatusTwoBeforeAnythingIsWritten/NoSuchRoot.
INSTANTIATE_TEST_SUITE_P(
    Refused, CommandLine,
    ::testing::Values(
        UsageCase{"RootWithoutValue", {"--root"}, "option '--root' needs a value"},
        UsageCase{"NoSuchRoot", {"--root", "/nonexistent/x"}, "--root '/nonexistent/x': No such file or directory"},
        UsageCase{"NoSuchRootWithEquals", {"--root=/nonexistent/x"}, "--root '/nonexistent/x': No such file or directory"},
        UsageCase{"RootIsAFile", {"--root", "ROOT/etc/os-release"}, "--root '"},
        UsageCase{"UnknownOption", {"--root", "ROOT", "--frobnicate"}, "unknown option '--frobnicate'"},
        UsageCase{"ValueForAFlag", {"--root", "ROOT", "--json=yes"}, "option '--json' takes no value"},
        UsageCase{"StrayArgument", {"--root", "ROOT", "extra"}, "unexpected argument 'extra'"}),
    [](const ::testing::TestParamInfo<UsageCase>& row) { return std::string(row.param.name); });

TEST_F(FirstLogin, HelpDocumentsTheExitStatusesAndVersionIsTheBuilds) {
  for (const char* program : {VF_FIRSTLOGIN, VF_QAZU_CLEANUP}) {
    const std::string name = fs::path(program).filename().string();
    Finished help = run({program, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* row : {"  0  ", "  1  ", "  2  ", "  3  ", "  129, 130, 143\n", "SIGTERM", "--root DIR", "--json", "--quiet"})
      EXPECT_TRUE(contains(help.out, row)) << name << ": " << row;
    Finished version = run({program, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, name + " " + VF_PROJECT_VERSION + "\n");
  }
  EXPECT_TRUE(contains(run({VF_FIRSTLOGIN, "--help"}).out, "  4  "));
}

// ---- outcomes and exit statuses --------------------------------------------

TEST_F(FirstLogin, AStateThatCannotBeStoredIsStatusThreeWithAMessage) {
  fs::create_directories(home_ / ".config");
  chownTree(home_ / ".config");
  // The folder belongs to the run's user but lacks write permission, so nothing can be created in
  // it. This holds because the programs do not run as root, which mode bits would not stop.
  fs::permissions(home_ / ".config", fs::perms(0500));
  // The second program must report the failure as well and not skip, since the first could not
  // record a version.
  for (const auto& args : {cleanup(), host()}) {
    Finished ran = run(args);
    EXPECT_EQ(ran.status, 3) << ran.output;
    EXPECT_TRUE(contains(ran.out, "the cleanup state could not be stored")) << ran.output;
    EXPECT_TRUE(contains(ran.err, "the cleanup state could not be stored")) << ran.output;
  }
  fs::permissions(home_ / ".config", fs::perms(0700));
}

// Each row a real situation in the user's cache; the run's status and what
// its summary says.
struct StatusCase {
  const char* name;
  friend void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.name; }
  // Set for rows that need files owned by someone other than the run's user, which takes a test
  // process running as root.
  bool needsRoot;
  // Runs after the fixture's SetUp, so the home already holds the default caches and belongs to
  // the run's user.
  std::function<void(const fs::path& home)> setUp;
  int status;
  std::string summary;  // a part of the summary line
  std::function<void(const fs::path& home)> check;
};

class ExitStatus : public FirstLogin, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatus, OfARealSituation) {
  const StatusCase& row = GetParam();
  // Skipped, not passed, so that the report shows the situation was not tried.
  if (row.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  row.setUp(home_);
  Finished ran = run(cleanup());
  EXPECT_EQ(ran.status, row.status) << ran.output;
  EXPECT_TRUE(contains(ran.out, row.summary)) << ran.output;
  row.check(home_);
  // The host reports the same status.
  if (row.status != 0) {
    // A version recorded by the first run could make the host skip and report 0, so the state is
    // dropped before the second run.
    fs::remove_all(home_ / ".config");
    Finished hosted = run(host());
    EXPECT_EQ(hosted.status, row.status) << hosted.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Situations, ExitStatus,
    ::testing::Values(
        StatusCase{"AllRemoved", false, [](const fs::path&) {}, 0, "freed ",
                   [](const fs::path& home) { EXPECT_FALSE(fs::exists(home / ".cache/e2e-item")); }},
        StatusCase{"ReadOnlyFolderOfTheUsers", false,
                   [](const fs::path& home) {
                     writeFile(home / ".cache/thumbnails/ro/sub/f", "x");
                     chownTree(home / ".cache/thumbnails/ro");
                     // Mode 0500 on both levels forbids deleting what is inside, even for the
                     // owner. Status 0 therefore requires the run to restore write permission on
                     // folders of its own user. The modes are set last, after the file has been
                     // written.
                     fs::permissions(home / ".cache/thumbnails/ro/sub", fs::perms(0500));
                     fs::permissions(home / ".cache/thumbnails/ro", fs::perms(0500));
                   },
                   0, "freed ",
                   [](const fs::path& home) { EXPECT_FALSE(fs::exists(home / ".cache/thumbnails/ro")); }},
        StatusCase{"FolderOfAnotherUserInTheCache", true,
                   [](const fs::path& home) {
                     // Left as root made it: the run's user cannot empty it.
                     fs::create_directories(home / ".cache/thumbnails/theirs");
                     // Written after fillCaches() gave the home away, so folder and file stay with
                     // root. The run's user can look inside but not delete there: the file fails,
                     // and then the folder fails because it is not empty, which makes 2.
                     writeFile(home / ".cache/thumbnails/theirs/f", "x");
                   },
                   // The file and the folder that holds it stay.
                   1, "2 items could not be removed, the first: ~/.cache/thumbnails/theirs/f: "
                      "Permission denied",
                   [](const fs::path& home) {
                     EXPECT_TRUE(fs::exists(home / ".cache/thumbnails/theirs/f"));
                     // Never opened up: it is not the run's user's.
                     EXPECT_EQ(fs::status(home / ".cache/thumbnails/theirs").permissions(),
                               fs::perms(0755));
                   }}),
    [](const ::testing::TestParamInfo<StatusCase>& row) { return std::string(row.param.name); });

// What the background pass could not remove counts as failed, under the
// location it came from, and sets the exit status, as in the normal mode.
TEST_F(FirstLogin, ADeferredRunWhoseBackgroundPassLeavesItemsIsStatusOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  // Moves (the user owns mine), but what root left inside cannot go.
  writeFile(home_ / ".cache/thumbnails/mine/theirs/f", "x");
  chownTree(home_);
  ASSERT_EQ(lchown((home_ / ".cache/thumbnails/mine/theirs").c_str(), 0, 0), 0);
  ASSERT_EQ(lchown((home_ / ".cache/thumbnails/mine/theirs/f").c_str(), 0, 0), 0);
  Finished ran = run(cleanup({"--deferred"}));
  EXPECT_EQ(ran.status, 1) << ran.output;
  // f, theirs and mine stay in the holding folder.
  EXPECT_TRUE(contains(ran.out, "3 items could not be removed, the first: " +
                                    (holdingFolder() / "mine/theirs/f").string() + ": Permission denied\n"))
      << ran.out;
  EXPECT_TRUE(contains(ran.out, "(3 entries moved aside at once, removed in the background pass)")) << ran.out;
  EXPECT_TRUE(fs::exists(holdingFolder() / "mine/theirs/f"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/thumbnails/mine"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
}

// The deferred mode moves a folder into the holding folder, which changes
// its ".." and so needs its own write permission: a folder of the user's
// that its owner closed to writing is opened up for that (u+w, nothing
// else), and the background pass empties it as the normal mode would.
// What another user owns is never changed.
struct ClosedFolderCase {
  const char* name;
  friend void PrintTo(const ClosedFolderCase& row, std::ostream* out) { *out << row.name; }
  bool needsRoot;
  std::function<void(const fs::path& home)> setUp;
  int status;
  std::string summary;  // a part of the summary line
  std::function<void(const fs::path& home)> check;
};

class DeferredClosedFolder : public FirstLogin, public ::testing::WithParamInterface<ClosedFolderCase> {};

TEST_P(DeferredClosedFolder, LeavesTheHomeAndTheHoldingFolderEmpties) {
  const ClosedFolderCase& row = GetParam();
  if (row.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  row.setUp(home_);
  Finished ran = run(cleanup({"--deferred"}));
  EXPECT_EQ(ran.status, row.status) << ran.output;
  EXPECT_TRUE(contains(ran.out, row.summary)) << ran.output;
  EXPECT_TRUE(contains(ran.err, "Deferred cache cleanup complete: " + holdingFolder().string())) << ran.output;
  EXPECT_FALSE(fs::exists(holdingFolder()));
  if (row.status == 0) {
    EXPECT_FALSE(fs::exists(home_ / ".cache/thumbnails/normal"));
  }
  row.check(home_);
}

// Closed from the bottom up, as a tree is made read-only.
void closeTree(const fs::path& top, fs::perms folders, fs::perms files) {
  std::vector<fs::path> all;
  for (auto& entry : fs::recursive_directory_iterator(top)) all.push_back(entry.path());
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    fs::permissions(*it, fs::is_directory(*it) ? folders : files);
  fs::permissions(top, folders);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DeferredClosedFolder,
    ::testing::Values(
        ClosedFolderCase{"ReadOnlyModuleCacheTree", false,
                         [](const fs::path& home) {
                           const fs::path mod = home / ".cache/thumbnails/mod";
                           writeFile(mod / "example.org/pkg@v1.2.0/go.mod", "module x\n");
                           writeFile(mod / "example.org/pkg@v1.2.0/sub/a.go", "package sub\n");
                           writeFile(mod / "cache/download/example.org/pkg/@v/v1.2.0.zip", "zip");
                           chownTree(home);
                           closeTree(mod, fs::perms(0555), fs::perms(0444));
                         },
                         0, "freed ",
                         [](const fs::path& home) { EXPECT_FALSE(fs::exists(home / ".cache/thumbnails/mod")); }},
        ClosedFolderCase{"OwnerReadOnly0500", false,
                         [](const fs::path& home) {
                           writeFile(home / ".cache/thumbnails/ro/sub/f", "x");
                           chownTree(home);
                           closeTree(home / ".cache/thumbnails/ro", fs::perms(0500), fs::perms(0600));
                         },
                         0, "freed ",
                         [](const fs::path& home) { EXPECT_FALSE(fs::exists(home / ".cache/thumbnails/ro")); }},
        ClosedFolderCase{"ClosedToAll0000", false,
                         [](const fs::path& home) {
                           writeFile(home / ".cache/thumbnails/closed/f", "x");
                           chownTree(home);
                           fs::permissions(home / ".cache/thumbnails/closed", fs::perms(0000));
                         },
                         0, "freed ",
                         [](const fs::path& home) { EXPECT_FALSE(fs::exists(home / ".cache/thumbnails/closed")); }},
        ClosedFolderCase{"ItemLineFolder0500", false,
                         [](const fs::path& home) {
                           fs::remove(home / ".cache/e2e-item");
                           writeFile(home / ".cache/e2e-item/f", "x");
                           chownTree(home);
                           fs::permissions(home / ".cache/e2e-item", fs::perms(0500));
                         },
                         0, "freed ",
                         [](const fs::path& home) { EXPECT_FALSE(fs::exists(home / ".cache/e2e-item")); }},
        ClosedFolderCase{"AnotherUsersReadOnlyFolder", true,
                         [](const fs::path& home) {
                           chownTree(home);
                           // Made by root, after the chown: the run's user cannot move it.
                           writeFile(home / ".cache/thumbnails/theirs/f", "x");
                           fs::permissions(home / ".cache/thumbnails/theirs", fs::perms(0555));
                         },
                         1, "1 item could not be removed: ~/.cache/thumbnails/theirs: Permission denied",
                         [](const fs::path& home) {
                           EXPECT_TRUE(fs::exists(home / ".cache/thumbnails/theirs/f"));
                           EXPECT_EQ(fs::status(home / ".cache/thumbnails/theirs").permissions(),
                                     fs::perms(0555));
                         }},
        ClosedFolderCase{"InAFolderTheUserCannotChange", false,
                         [](const fs::path& home) {
                           writeFile(home / ".cache/thumbnails/ro/f", "x");
                           chownTree(home);
                           fs::permissions(home / ".cache/thumbnails/ro", fs::perms(0555));
                           fs::permissions(home / ".cache/thumbnails", fs::perms(0555));
                         },
                         // Neither can move: the closed one is not opened up for nothing.
                         1, "2 items could not be removed, the first: ~/.cache/thumbnails/",
                         [](const fs::path& home) {
                           EXPECT_TRUE(fs::exists(home / ".cache/thumbnails/normal/t0.png"));
                           EXPECT_EQ(fs::status(home / ".cache/thumbnails/ro").permissions(), fs::perms(0555));
                           fs::permissions(home / ".cache/thumbnails", fs::perms(0755));
                         }}),
    [](const ::testing::TestParamInfo<ClosedFolderCase>& row) { return std::string(row.param.name); });

// In either mode: the deferred mode counts what its background pass removed,
// each item under the location it was listed in.
TEST_F(FirstLogin, JsonBytesFreedAreWhatDuSawGo) {
  // The state goes elsewhere, so that du sees only what the run removes.
  const fs::path config = dir_ / "config";
  fs::create_directories(config);
  chownTree(config);
  const std::vector<std::string> env{"XDG_CONFIG_HOME=" + config.string()};
  auto du = [&] {
    Finished used = run({"du", "-s", "-B1", home_.string()}, env);
    EXPECT_EQ(used.status, 0) << used.output;
    return std::stoull(used.out);
  };
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "normal");
    // Each mode on an OS version of its own, so that neither is skipped.
    writeFile(root_ / "etc/os-release", deferred ? "VERSION_ID=14\n" : "VERSION_ID=13\n");
    fillCaches();
    for (int i = 0; i < 40; ++i)
      writeFile(home_ / ".cache/thumbnails/sized" / ("f" + std::to_string(i)), std::string(i * 3000, 'x'));
    chownTree(home_);
    const unsigned long long before = du();
    Finished dry = run({VF_QAZU_CLEANUP, "--root", root_.string(), "--dry-run", "--json"}, env);
    ASSERT_EQ(dry.status, 0) << dry.output;
    Finished ran = run(cleanup(deferred ? std::vector<std::string>{"--json", "--deferred"}
                                        : std::vector<std::string>{"--json"}),
                       env);
    const unsigned long long after = du();
    ASSERT_EQ(ran.status, 0) << ran.output;
    const fs::path json = dir_ / "run.json";
    writeFile(json, ran.out);
    Finished read = run({"python3", "-c",
                         "import json,sys; d=json.load(open(sys.argv[1])); l=d['locations']; "
                         "print(d['bytesFreed'], d['itemsRemoved'], d['itemsFailed'], "
                         "sum(x['bytesFreed'] for x in l), sum(x['itemsRemoved'] for x in l), len(l), "
                         "d.get('itemsMovedAside', '-'), [x.get('itemsMovedAside', '-') for x in l])",
                         json.string()});
    ASSERT_EQ(read.status, 0) << read.output << ran.out;
    const fs::path dryJson = dir_ / "dry.json";
    writeFile(dryJson, dry.out);
    Finished foreseen = run({"python3", "-c",
                             "import json,sys; d=json.load(open(sys.argv[1])); "
                             "print(d['bytes'], d['items'])",
                             dryJson.string()});
    std::istringstream fields(read.out);
    unsigned long long freed = 0, removed = 0, failed = 0, sum = 0, sumRemoved = 0, rows = 0;
    std::string moved;
    fields >> freed >> removed >> failed >> sum >> sumRemoved >> rows;
    std::getline(fields, moved);
    EXPECT_GT(before, after);
    EXPECT_GT(freed, 120000u);
    EXPECT_EQ(freed, before - after) << ran.out;
    EXPECT_EQ(sum, freed);
    EXPECT_EQ(sumRemoved, removed);
    EXPECT_EQ(rows, 2u);  // one per listed location, in either mode
    EXPECT_EQ(failed, 0u);
    EXPECT_GE(removed, 40u);
    // Entries moved aside: normal and sized from the folder line, the item.
    EXPECT_EQ(moved, deferred ? " 3 [2, 1]" : " - ['-', '-']") << ran.out;
    // The dry run foresaw exactly that.
    EXPECT_EQ(foreseen.out, std::to_string(freed) + " " + std::to_string(removed) + "\n") << dry.out;
    EXPECT_EQ(fs::exists(holdingFolder()), !deferred);
  }
}

TEST_F(FirstLogin, ASkipIsStatusZeroAndSaysWhy) {
  // Records the version, so that the host's run below finds it unchanged and skips.
  Finished first = run(cleanup({"--quiet"}));
  ASSERT_EQ(first.status, 0) << first.output;
  Finished skipped = run(host({"--json"}));
  EXPECT_EQ(skipped.status, 0) << skipped.output;
  const fs::path json = dir_ / "skip.json";
  writeFile(json, skipped.out);
  Finished read = run({"python3", "-c",
                       "import json,sys; d=json.load(open(sys.argv[1])); "
                       "p=d['plugins'][0]; o=p['outcome']; "
                       "print(d['exitStatus'], p['status'], o['skipped'], o['skipReason'])",
                       json.string()});
  // Python prints a JSON true as True, hence the capital letter.
  EXPECT_EQ(read.out, "0 done True same OS version 12.4\n") << read.output << skipped.out;
}

// A version recorded in the user's preferences, with a line break and what
// looks like a field after it, shows on one line of each program's summary.
TEST_F(FirstLogin, ARecordedVersionWithALineBreakStaysOneLine) {
  fs::path folder = home_ / ".config/ambrel/preferences";
  fs::create_directories(folder);
  vfhost::plist::Value::Dictionary entries;
  entries["LastCacheCleanupProductVersion"] = vfhost::plist::Value::string("12.4\r\nPRIORITY=0");
  ASSERT_TRUE(vfhost::plist::writeDictionaryFile(vfhost::plist::Value::dictionary(entries),
                                                 folder / "com.ostrel.Ambrel.plist", 0600));
  chownTree(home_ / ".config");
  Finished command = run(cleanup({"--quiet"}));
  EXPECT_EQ(command.status, 0) << command.output;
  EXPECT_EQ(command.out, "skipped: same OS version 12.4\\r\\nPRIORITY=0\n") << command.output;
  Finished hostRun = run(host({"--quiet"}));
  EXPECT_TRUE(contains(hostRun.out, ": skipped: same OS version 12.4\\r\\nPRIORITY=0\n")) << hostRun.out;
}

TEST_F(FirstLogin, TheDryRunCopesWithAnyDepthAndAnyName) {
  std::string chain = (home_ / ".cache/thumbnails/deep").string();
  fs::create_directories(chain);
  // Deeper than PATH_MAX: owned by the test user folder by folder, on the
  // descriptors, as no path reaches the bottom.
  ASSERT_TRUE(vfhost::testing::makeChain(chain, 5000, 0700, geteuid() == 0 ? kUnprivileged : static_cast<uid_t>(-1)))
      << std::strerror(errno);
  writeFile(home_ / ".cache/thumbnails/fake\n  9.9 GiB  ~" / "row", "x");
  chownTree(home_ / ".cache/thumbnails/fake\n  9.9 GiB  ~");
  writeFile(home_ / ".cache/thumbnails/latin1-\xE9t\xE9", "x");  // not UTF-8
  chownTree(home_ / ".cache/thumbnails/latin1-\xE9t\xE9");
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(chain.c_str(), kUnprivileged, kUnprivileged), 0);
  }

  Finished human = run({VF_QAZU_CLEANUP, "--root", root_.string(), "--dry-run"});
  EXPECT_EQ(human.status, 0) << human.output;
  EXPECT_TRUE(contains(human.out, "  ~/.cache/thumbnails/deep/\n")) << human.out;
  // The newline is shown escaped, so no row is faked.
  EXPECT_TRUE(contains(human.out, "  ~/.cache/thumbnails/fake\\n  9.9 GiB  ~/\n")) << human.out;
  EXPECT_TRUE(contains(human.out, "  ~/.cache/thumbnails/latin1-\\351t\\351\n")) << human.out;
  EXPECT_TRUE(contains(human.out, " in 5,009 items (the 5 entries above)")) << human.out;

  Finished json = run({VF_QAZU_CLEANUP, "--root", root_.string(), "--dry-run", "--json"});
  EXPECT_EQ(json.status, 0) << json.output;
  const fs::path file = dir_ / "dry.json";
  writeFile(file, json.out);
  Finished read = run({"python3", "-c",
                       "import json,os,sys; d=json.load(open(sys.argv[1])); "
                       "e={x['relative']: x for x in d['entries']}; "
                       "print(len(d['entries']), d['items'], e['.cache/thumbnails/deep']['items'], "
                       "'.cache/thumbnails/fake\\n  9.9 GiB  ~' in e, "
                       "b'.cache/thumbnails/latin1-\\xe9t\\xe9' in [os.fsencode(k) for k in e])",
                       file.string()});
  EXPECT_EQ(read.out, "5 5009 5001 True True\n") << read.output;
  EXPECT_TRUE(fs::exists(home_ / ".cache/e2e-item"));

  // The real run's verbose lines name the same entries, escaped alike.
  Finished ran = run(cleanup());
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_TRUE(contains(ran.err, "Cache cleanup: " + home_.string() +
                                    "/.cache/thumbnails/fake\\n  9.9 GiB  ~\n"))
      << ran.err;
  EXPECT_FALSE(fs::exists(home_ / ".cache/thumbnails/deep"));
}

TEST_F(FirstLogin, OnATerminalABarOfItemsAndBytesOffItOnlyTheSummary) {
  fillCaches(300);
  auto onTerminal = [&](const std::vector<std::string>& args) {
    std::string command;
    // script passes the command to a shell, so each argument is put in single quotes. An argument
    // must not contain a single quote itself.
    for (const std::string& a : args) command += "'" + a + "' ";
    // script gives the program a terminal of its own.
    return run({"script", "-qec", command, "/dev/null"});
  };
  Finished barred = onTerminal(cleanup());
  EXPECT_EQ(barred.status, 0) << barred.output;
  // 302 is the 300 thumbnails, their folder and e2e-item.
  EXPECT_TRUE(contains(barred.out, "] 100%  302 of 302 items")) << barred.out;
  // The carriage return and the erase sequence clear the bar, so the summary takes its place on
  // the same line.
  EXPECT_TRUE(contains(barred.out, "\r\033[Kfreed ")) << barred.out;

  fillCaches(300);
  // Drops the recorded version, which would otherwise turn the next run into a skip without a
  // summary of freed space.
  fs::remove_all(home_ / ".config");
  Finished quiet = onTerminal({VF_QAZU_CLEANUP, "--root", root_.string(), "--quiet"});
  EXPECT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_FALSE(contains(quiet.out, "%")) << quiet.out;
  EXPECT_TRUE(quiet.out.starts_with("freed ")) << quiet.out;

  fillCaches(300);
  fs::remove_all(home_ / ".config");
  Finished plain = run({VF_QAZU_CLEANUP, "--root", root_.string()});
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_TRUE(plain.out.starts_with("freed ")) << plain.out;
  // The first newline is the last character of the output, so there is exactly one line.
  EXPECT_EQ(plain.out.find('\n'), plain.out.size() - 1) << plain.out;  // one line
}

// ---- the bar on a terminal -------------------------------------------------

// The command line that script(1) runs on a terminal of its own.
std::vector<std::string> onTerminal(const std::vector<std::string>& args) {
  std::string command;
  for (const std::string& a : args) command += "'" + a + "' ";
  return {"script", "-qec", command, "/dev/null"};
}

// What a terminal was shown, frame by frame: every redraw starts with
// "\r\033[K"; of each bar frame its percentage and its item counts.
struct BarFrame {
  std::string text;
  int percent = -1;  // -1: not a bar frame
  unsigned long long items = 0, total = 0;
};
std::vector<BarFrame> barFrames(const std::string& shown) {
  std::vector<BarFrame> frames;
  constexpr std::string_view kRedraw = "\r\033[K";
  for (std::size_t at = shown.find(kRedraw); at != std::string::npos;) {
    const std::size_t begin = at + kRedraw.size();
    at = shown.find(kRedraw, begin);
    BarFrame frame;
    frame.text = shown.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
    if (std::size_t close = frame.text.find("] "); close != std::string::npos)
      std::sscanf(frame.text.c_str() + close + 2, "%d%%  %llu of %llu items", &frame.percent,
                  &frame.items, &frame.total);
    if (!frame.text.empty()) frames.push_back(std::move(frame));
  }
  return frames;
}

// Every bar frame's percentage is at least the one before, items never
// fall, and 100 % comes once, in the last bar frame, with every item gone.
void expectBarFollowsTheWork(const std::vector<BarFrame>& frames, unsigned long long total,
                             const std::string& shown) {
  std::vector<const BarFrame*> bars;
  for (const BarFrame& frame : frames)
    if (frame.percent >= 0) bars.push_back(&frame);
  ASSERT_FALSE(bars.empty()) << shown;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(bars[i]->text);
    EXPECT_EQ(bars[i]->total, total);
    EXPECT_LE(bars[i]->items, total);
    if (i > 0) {
      EXPECT_GE(bars[i]->percent, bars[i - 1]->percent);
      EXPECT_GE(bars[i]->items, bars[i - 1]->items);
    }
    if (i + 1 < bars.size()) {
      EXPECT_LT(bars[i]->percent, 100);
    }
  }
  EXPECT_EQ(bars.back()->percent, 100) << shown;
  EXPECT_EQ(bars.back()->items, total) << shown;
}

struct BarCase {
  const char* name;
  bool host;      // ambrel-firstlogin, else qazu-cleanup
  bool deferred;  // qazu-cleanup --deferred: the paced background pass
  int files;
  bool steps;     // slow enough that frames between 0 and 100 % must show
};

class Bar : public FirstLogin, public ::testing::WithParamInterface<BarCase> {};

// Driven by real runs on real files, on a terminal: the bar counts what the
// run removed, against the dry run's totals (the files, their folder and
// the listed item), and says 100 % only once the run has done its work.
TEST_P(Bar, FollowsTheRunsOwnCountersUpTo100AtTheEnd) {
  const BarCase& row = GetParam();
  fillCaches(row.files);
  const std::vector<std::string> args =
      row.host ? host() : row.deferred ? cleanup({"--deferred"}) : cleanup();
  Finished shown = run(onTerminal(args));
  EXPECT_EQ(shown.status, 0) << shown.output;
  const std::vector<BarFrame> frames = barFrames(shown.out);
  expectBarFollowsTheWork(frames, row.files + 2ull, shown.out);
  if (row.steps) {
    int between = 0;
    for (const BarFrame& frame : frames) between += frame.percent > 0 && frame.percent < 100;
    EXPECT_GE(between, 3) << shown.out;
  }
  EXPECT_FALSE(fs::exists(home_ / ".cache/thumbnails/normal"));
}

INSTANTIATE_TEST_SUITE_P(
    BothCommands, Bar,
    ::testing::Values(BarCase{"CleanupNormal", false, false, 20000, false},
                      BarCase{"CleanupDeferred", false, true, 1500, true},
                      BarCase{"Host", true, false, 20000, false}),
    [](const ::testing::TestParamInfo<BarCase>& param) { return std::string(param.param.name); });

// Another writer on the same file system takes inodes and blocks while the
// run removes: the bar, which counts the run's own removals, does not move
// back.
TEST_F(FirstLogin, TheBarDoesNotMoveBackWhenAnotherWriterFillsTheFileSystem) {
  // A file system of the test's own, so that only the run and the other
  // writer below change its counts.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  populate();
  fillCaches(1500);  // the paced background pass takes 3 s at least
  Child barred = start(onTerminal(cleanup({"--deferred"})));
  ASSERT_TRUE(awaitStoredRunningFlag());
  std::this_thread::sleep_for(1s);  // the background pass is well under way
  struct statvfs before {};
  ASSERT_EQ(statvfs(dir_.c_str(), &before), 0);
  fs::create_directories(dir_ / "other-writer");
  for (int i = 0; i < 6000; ++i) writeFile(dir_ / "other-writer" / std::to_string(i), std::string(8192, 'o'));
  struct statvfs after {};
  ASSERT_EQ(statvfs(dir_.c_str(), &after), 0);
  ASSERT_EQ(waitpid(barred.pid, nullptr, WNOHANG), 0) << "the run ended before the other writer was done";
  // Positive control: the file system's free counts went back while the
  // run was removing (what a bar reading them would have shown).
  EXPECT_LT(after.f_ffree, before.f_ffree);
  Finished shown = finish(barred);
  EXPECT_EQ(shown.status, 0) << shown.output;
  expectBarFollowsTheWork(barFrames(shown.out), 1502, shown.out);
  EXPECT_EQ(umount2(dir_.c_str(), MNT_DETACH), 0);
}

class WaitingBar : public FirstLogin, public ::testing::WithParamInterface<bool> {};

// While another run holds the lock the bar says so, counting the seconds,
// and shows no percentage of a run that removes nothing.
TEST_P(WaitingBar, SaysItWaitsForAnotherCleanup) {
  const bool host = GetParam();
  fillCaches(2000);  // the holder's paced pass: 4 s at least
  Child holder = start(cleanup({"--deferred"}));
  ASSERT_TRUE(awaitStoredRunningFlag());

  Finished waiter = run(onTerminal(host ? this->host() : cleanup()));
  Finished held = finish(holder);
  EXPECT_EQ(held.status, 0) << held.output;
  EXPECT_EQ(waiter.status, 0) << waiter.output;
  EXPECT_TRUE(contains(waiter.out, "skipped: another cleanup ran at the same time")) << waiter.out;
  std::vector<std::string> waits;
  for (const BarFrame& frame : barFrames(waiter.out)) {
    EXPECT_EQ(frame.percent, -1) << frame.text;
    if (frame.text.find("waiting for another cleanup, ") != std::string::npos) waits.push_back(frame.text);
  }
  ASSERT_GE(waits.size(), 2u) << waiter.out;
  EXPECT_TRUE(contains(waits.front(), "waiting for another cleanup, 0 s")) << waiter.out;
  EXPECT_TRUE(contains(waits.back(), "waiting for another cleanup, 1 s") ||
              contains(waits.back(), "waiting for another cleanup, 2 s") ||
              contains(waits.back(), "waiting for another cleanup, 3 s") ||
              contains(waits.back(), "waiting for another cleanup, 4 s"))
      << waiter.out;
}

INSTANTIATE_TEST_SUITE_P(BothCommands, WaitingBar, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "Host" : "Cleanup");
                         });

// ---- the run lock ----------------------------------------------------------

TEST_F(FirstLogin, ARunKilledInTheMiddleIsFinishedByTheNextWithoutWaiting) {
  fillLargeFolder(1500);
  // The deferred pass is paced: the run is still at work when it is killed.
  Child first = start(cleanup({"--deferred"}));
  (void)awaitStoredRunningFlag();  // asserted below, once the run is killed
  std::this_thread::sleep_for(300ms);
  kill(first.pid, SIGKILL);
  Finished killed = finish(first);
  ASSERT_EQ(killed.status, -1);
  // Positive control: the dead run left what would make the next one wait
  // and then skip: the flag stored set, the version recorded.
  ASSERT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), true);
  ASSERT_EQ(*stored("LastCacheCleanupProductVersion").asString(), "12.4");

  Finished next = run(cleanup({"--deferred"}), {}, 150s);
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_LT(next.took, 50s);
  EXPECT_FALSE(contains(next.output, "another instance already running")) << next.output;
  EXPECT_TRUE(contains(next.err, "the previous run did not finish")) << next.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/thumbnails/large"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_FALSE(fs::exists(holdingFolder()));  // what the dead pass left is gone too
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
}

// Anyone on the session bus can post the end of a cleanup. A run woken so
// while the other still holds the lock must leave that run's flag stored
// set: when the other is then killed, the next run, in the normal mode,
// finishes its work, what it left in the holding folder included, instead
// of skipping the version it recorded.
TEST_F(FirstLogin, APostedEndWhileTheOtherRunLivesStillLetsTheNextFinishItsWork) {
  fillLargeFolder(3000);
  // The deferred pass is paced (3,000 items take 6 s at least): the holder
  // is still at work when it is killed.
  Child holder = start(cleanup({"--deferred"}));
  ASSERT_TRUE(awaitStoredRunningFlag());

  Child waiter = start(cleanup());
  // Posted from a process of its own, again until the waiter is done: a post
  // before its observer is in place is lost.
  int status = 0;
  auto deadline = Clock::now() + 20s;
  while (waitpid(waiter.pid, &status, WNOHANG) == 0 && Clock::now() < deadline) {
    if (contains(readFile(waiter.errors), "another instance already running")) {
      Finished posted = run({"busctl", "--user", "emit", "/com/ostrel/Notification",
                             "com.ostrel.Notification", "Posted", "s",
                             "com.ostrel.zinnet.qazu.cachecleanupcomplete"});
      ASSERT_EQ(posted.status, 0) << posted.output;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the waiter did not end";
  const std::string waited = readFile(waiter.output) + readFile(waiter.errors);
  EXPECT_TRUE(contains(waited, "skipped: another cleanup ran at the same time")) << waited;
  ASSERT_EQ(waitpid(holder.pid, nullptr, WNOHANG), 0) << "the holder ended before it could be killed";
  // Positive control: what the old waiter cleared.
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), true);

  kill(holder.pid, SIGKILL);
  ASSERT_EQ(finish(holder).status, -1);
  ASSERT_FALSE(fs::is_empty(holdingFolder()));  // the killed pass left work

  Finished next = run(cleanup());
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_TRUE(contains(next.err, "the previous run did not finish")) << next.output;
  EXPECT_FALSE(contains(next.output, "skipped")) << next.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/thumbnails/large"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_TRUE(fs::is_directory(holdingFolder()));
  EXPECT_TRUE(fs::is_empty(holdingFolder()));
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
}

// ---- signals ------------------------------------------------------------------

// A log at /dev/log of the run's own mount namespace (the test's socket,
// bound in a folder that the child mounts over /dev) that the test reads only
// when it says so: while it does not, the walk's log backs up and holds the
// walk in the middle of a listed folder, however fast the disk.
class HeldLog {
 public:
  explicit HeldLog(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms(0755));
    std::ofstream(folder_ / "null").flush();
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder_ / "log").string();
    if (socket_ < 0 || path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::chmod(path.c_str(), 0666) == 0;
    timeval timeout{0, 100'000};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~HeldLog() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (socket_ >= 0) ::close(socket_);
  }
  bool bound() const { return bound_; }
  // In the child, as root, before it becomes the test user.
  std::function<bool()> mountOverDev() const {
    const std::string folder = folder_.string();
    return [folder] {
      return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             ::mount("/dev/null", (folder + "/null").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
             ::mount(folder.c_str(), "/dev", nullptr, MS_BIND, nullptr) == 0;
    };
  }
  // From now on every line is read (and kept) as it comes.
  void release() {
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        lines_.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
      }
    });
  }
  std::string lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  fs::path folder_;
  int socket_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::string lines_;
};

// A run stopped by SIGTERM (a logout), SIGINT (^C) or SIGHUP (a closed
// terminal) in the middle of its work ends within a bound with 128 + the
// signal, says so once in the log and on standard error, lets its lock go
// and leaves the running flag stored set: the next run finishes the work.
struct SignalCase {
  const char* name;
  int signal;
  bool host;      // ambrel-firstlogin (always the normal mode), else qazu-cleanup
  bool deferred;  // stopped in the paced background pass, else in the walk
  const char* signalName;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StopSignal : public FirstLogin, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StopSignal, EndsTheRunCleanlyAndTheNextOneFinishesTheWork) {
  const SignalCase& c = GetParam();
  // The walk is held through a log in the run's own mount namespace; the
  // paced pass needs none.
  const bool heldLog = geteuid() == 0;
  if (!heldLog && !c.deferred) GTEST_SKIP() << "needs root for the run's own mount namespace (its held log)";
  constexpr int kFiles = 30000;
  // Each an entry of the listed folder: a log line each.
  for (int i = 0; i < kFiles; ++i) std::ofstream(home_ / ".cache/thumbnails" / ("t" + std::to_string(i)));
  chownTree(home_);
  HeldLog log(dir_ / "dev");
  ASSERT_TRUE(log.bound() || !heldLog);
  const std::string line = std::string("Cache cleanup: stopped by ") + c.signalName + "; the next run finishes the work";
  Child child = start(c.host ? host() : cleanup(c.deferred ? std::vector<std::string>{"--deferred"}
                                                           : std::vector<std::string>{}),
                      {}, heldLog ? log.mountOverDev() : std::function<bool()>());
  ASSERT_TRUE(awaitStoredRunningFlag()) << readFile(child.errors);
  // The walk is held by its log (the normal mode), or the paced pass is at
  // work (the deferred mode, whose lines are few).
  if (c.deferred) log.release();
  std::this_thread::sleep_for(1s);
  if (waitpid(child.pid, nullptr, WNOHANG) != 0) FAIL() << "the run ended before the signal: " << readFile(child.output) << readFile(child.errors).substr(0, 3000);
  ASSERT_EQ(kill(child.pid, c.signal), 0);
  const auto signalled = Clock::now();
  if (!c.deferred) log.release();
  Finished stopped = finish(child, 60s);
  const auto took = Clock::now() - signalled;

  EXPECT_EQ(stopped.status, 128 + c.signal) << stopped.output;
  EXPECT_LT(took, 5s);
  const std::string program = c.host ? "ambrel-firstlogin" : "qazu-cleanup";
  EXPECT_TRUE(contains(stopped.err, program + ": stopped by " + c.signalName + "; the next run finishes the work"))
      << stopped.output;
  EXPECT_EQ(stopped.out.find("freed"), std::string::npos) << stopped.output;
  std::this_thread::sleep_for(200ms);  // the last datagrams
  const auto count = [&line](const std::string& text) {
    std::size_t times = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++times;
    return times;
  };
  const std::string logged = log.lines();
  const auto tail = [](const std::string& text) { return text.substr(text.size() > 2000 ? text.size() - 2000 : 0); };
  if (heldLog) {
    EXPECT_EQ(count(logged), 1u) << tail(logged);
  }
  if (!c.host) {
    EXPECT_EQ(count(stopped.err), 1u) << tail(stopped.err);  // the lines --verbose echoes
  }
  // The lock went with the run.
  const int lockFd = open((home_ / ".config/ambrel/preferences/com.ostrel.zinnet.Qazu.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  EXPECT_EQ(flock(lockFd, LOCK_EX | LOCK_NB), 0);
  close(lockFd);
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), true);
  // Positive control: the stop came in the middle of the work.
  std::size_t left = 0;
  for (const fs::path& place : {home_ / ".cache/thumbnails", holdingFolder()})
    if (fs::is_directory(place)) left += static_cast<std::size_t>(std::distance(fs::directory_iterator(place), {}));
  EXPECT_GT(left, 0u);

  // In the normal mode: what the deferred pass left in the holding folder
  // goes first, at full pace.
  Finished next = run(cleanup());
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_TRUE(contains(next.err, "the previous run did not finish")) << next.output;
  EXPECT_TRUE(fs::is_empty(home_ / ".cache/thumbnails"));
  EXPECT_TRUE(!fs::exists(holdingFolder()) || fs::is_empty(holdingFolder()));
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignal,
    ::testing::Values(SignalCase{"SigtermStopsTheHostsWalk", SIGTERM, true, false, "SIGTERM"},
                      SignalCase{"SigintStopsTheCleanupsWalk", SIGINT, false, false, "SIGINT"},
                      SignalCase{"SighupStopsTheDeferredPass", SIGHUP, false, true, "SIGHUP"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(FirstLogin, OfTwoRunsStartedTogetherExactlyOneWalks) {
  // Which run wins depends on timing, so the race is repeated five times.
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    // Without this, the version recorded in the previous trial would make both runs skip.
    fs::remove_all(home_ / ".config");
    fillCaches(200);
    Child a = start(cleanup());
    Child b = start(cleanup());
    Finished ra = finish(a), rb = finish(b);
    EXPECT_EQ(ra.status, 0) << ra.output;
    EXPECT_EQ(rb.status, 0) << rb.output;
    // The walker is the run that asked the version gate first.
    const int walkers = contains(ra.err, "No version to compare") + contains(rb.err, "No version to compare");
    // Adds two booleans: 0 would mean that neither run did the work, and 2 that both did.
    EXPECT_EQ(walkers, 1) << ra.output << "\n----\n" << rb.output;
    const Finished& other = contains(ra.err, "No version to compare") ? rb : ra;
    // The run that lost the race ends with a skip, and the checks above require that it still
    // reports status 0.
    EXPECT_TRUE(contains(other.out, "skipped: ")) << other.output;
    EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
    EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
  }
}

}  // namespace
