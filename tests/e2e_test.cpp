// The host and the cleanup command end to end, each in a process of its own,
// on a private session bus, against a system root and home made per test.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/plist.h"
#include "plugin/cache_walk.h"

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

uid_t childUid() { return geteuid() == 0 ? kUnprivileged : geteuid(); }

void chownTree(const fs::path& path) {
  if (geteuid() != 0) return;
  lchown(path.c_str(), kUnprivileged, kUnprivileged);
  if (fs::is_directory(fs::symlink_status(path)))
    for (auto& entry : fs::recursive_directory_iterator(path))
      lchown(entry.path().c_str(), kUnprivileged, kUnprivileged);
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Child {
  pid_t pid = -1;
  fs::path output;
};

struct Finished {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string output;
  Clock::duration took{};
};

class FirstLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char base[] = "/tmp/ambrel-e2e-XXXXXX";
    base_ = mkdtemp(base);
    fs::permissions(base_, fs::perms(0755));
    fs::create_directories(base_ / "bus");
    chownTree(base_ / "bus");
    busAddress_ = "unix:path=" + (base_ / "bus" / "socket").string();
    busPid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=" + busAddress_},
                    {}, base_ / "bus.log");
    for (int i = 0; i < 250 && !fs::exists(base_ / "bus" / "socket"); ++i)
      std::this_thread::sleep_for(20ms);
  }
  static void TearDownTestSuite() {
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
                     const fs::path& output) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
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

  Child start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    static int serial = 0;
    Child child;
    child.output = dir_ / ("output-" + std::to_string(++serial));
    env.push_back("HOME=" + home_.string());
    bool haveLang = false, haveBus = false;
    for (const auto& e : env) {
      haveLang |= e.rfind("LANG=", 0) == 0;
      haveBus |= e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0;
    }
    if (!haveBus) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
    if (!haveLang) env.push_back("LANG=C.UTF-8");
    child.pid = spawn(args, env, child.output);
    started_ = Clock::now();
    return child;
  }

  Finished finish(const Child& child, std::chrono::seconds limit = 120s) {
    Finished result;
    auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t done = waitpid(child.pid, &status, WNOHANG);
      if (done == child.pid) break;
      if (Clock::now() > deadline) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        ADD_FAILURE() << "timed out";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    result.took = Clock::now() - started_;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = readFile(child.output);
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

TEST_F(FirstLogin, FirstRunCleansAndTheNextOneIsSkipped) {
  Finished first = run(host());
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(contains(first.output, "com.ostrel.zinnet.Qazu: done")) << first.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/thumbnails/normal"));
  EXPECT_TRUE(fs::exists(home_ / ".cache/keep/dictionary"));
  EXPECT_TRUE(fs::is_directory(holdingFolder()));
  EXPECT_EQ(*stored("LastCacheCleanupProductVersion").asString(), "12.4");
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);

  fillCaches();
  Finished second = run(cleanup());
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(contains(second.output, "<118> Cache cleanup skipped due to version check: (12.4)"))
      << second.output;
  EXPECT_TRUE(fs::exists(home_ / ".cache/e2e-item"));

  writeFile(root_ / "etc/os-release", "VERSION_ID=12.5\n");
  Finished upgraded = run(host());
  EXPECT_EQ(upgraded.status, 0) << upgraded.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_EQ(*stored("LastCacheCleanupProductVersion").asString(), "12.5");
}

TEST_F(FirstLogin, DeferredRunEmptiesTheHoldingFolderInTheBackground) {
  Finished deferred = run(cleanup({"--deferred"}));
  EXPECT_EQ(deferred.status, 0) << deferred.output;
  EXPECT_TRUE(contains(deferred.output, "<118> Deferred item: " + (home_ / ".cache/e2e-item").string()))
      << deferred.output;
  EXPECT_TRUE(contains(deferred.output, "<118> Deferred cache cleanup complete: " +
                                            holdingFolder().string()))
      << deferred.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_FALSE(fs::exists(home_ / ".cache/thumbnails/normal"));
  EXPECT_FALSE(fs::exists(holdingFolder()));
  EXPECT_TRUE(fs::is_directory(holdingFolder().parent_path()));
}

TEST_F(FirstLogin, DryRunListsWhatWouldGoAndTouchesNothing) {
  std::vector<std::string> args{VF_QAZU_CLEANUP, "--root", root_.string(), "--dry-run"};
  Finished dry = run(args);
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_TRUE(contains(dry.output, (home_ / ".cache/thumbnails/normal").string())) << dry.output;
  EXPECT_TRUE(contains(dry.output, (home_ / ".cache/e2e-item").string())) << dry.output;
  EXPECT_FALSE(contains(dry.output, "keep")) << dry.output;
  EXPECT_TRUE(contains(dry.output, "in 5 items would be freed; nothing was removed")) << dry.output;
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
  for (int i = 0; i < 1200; ++i)
    writeFile(home_ / ".cache/thumbnails/large" / ("t" + std::to_string(i)), "");
  chownTree(home_);
  Child first = start(cleanup({"--deferred"}));
  auto deadline = Clock::now() + 30s;
  while (stored("LastCacheCleanupStillRunning").asBoolean() != true && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), true);

  Child second = start(cleanup());
  Finished waited = finish(second);
  Finished done = finish(first);
  EXPECT_EQ(done.status, 0) << done.output;
  EXPECT_EQ(waited.status, 0) << waited.output;
  EXPECT_TRUE(contains(waited.output, "<118> Cache cleanup: another instance already running"))
      << waited.output;
  EXPECT_TRUE(contains(waited.output, "<118> com.ostrel.zinnet.qazu.cachecleanupcomplete"))
      << waited.output;
  EXPECT_LT(waited.took, 50s);
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);
}

TEST_F(FirstLogin, StaleRunningFlagCostsOneMinuteThenTheNextRunCleans) {
  storeFlagSet();
  Finished stale = run(cleanup(), {}, 150s);
  EXPECT_EQ(stale.status, 0) << stale.output;
  EXPECT_TRUE(contains(stale.output, "another instance already running")) << stale.output;
  EXPECT_GE(stale.took, 59s);
  EXPECT_TRUE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_EQ(stored("LastCacheCleanupStillRunning").asBoolean(), false);

  Finished next = run(host());
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
}

TEST_F(FirstLogin, ListShowsIdentifierAndLocalizedName) {
  Finished plain = run(host({"--list"}));
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_TRUE(contains(plain.output, "com.ostrel.zinnet.Qazu\tfree disk space")) << plain.output;

  Finished german = run(host({"--list"}), {"LANGUAGE=de"});
  EXPECT_TRUE(contains(german.output, "com.ostrel.zinnet.Qazu\tSpeicherplatz freigeben"))
      << german.output;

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
                                  })));
    if (!from.empty()) fs::copy_file(from, dir / module);
    return dir;
  };
  bundle("AMissing.zinnet", "Missing.so", {});
  bundle("BNoEntry.zinnet", "NoEntry.so", VF_NO_ENTRY_MODULE);
  bundle("CWrongAbi.zinnet", "WrongAbi.so", VF_WRONG_ABI_MODULE);
  writeFile(bundle("DText.zinnet", "Text.so", {}) / "Text.so", "not a module\n");
  fs::create_directories(plugins / "ENoInfo.zinnet");

  Finished listed = run(host({"--list"}));
  EXPECT_NE(listed.status, 0);
  EXPECT_TRUE(contains(listed.output, "com.ostrel.zinnet.Qazu")) << listed.output;
  for (const char* expected : {
           "cannot load AMissing.zinnet: ", "No such file or directory",
           "cannot load BNoEntry.zinnet: module has no entry VFFirstLoginPluginEntry",
           "cannot load CWrongAbi.zinnet: module was built for ABI version 99",
           "cannot load DText.zinnet: ", "cannot load ENoInfo.zinnet: no readable Info.plist"})
    EXPECT_TRUE(contains(listed.output, expected)) << expected << "\n" << listed.output;

  Finished ran = run(host());
  EXPECT_NE(ran.status, 0);
  EXPECT_TRUE(contains(ran.output, "com.ostrel.zinnet.Qazu: done")) << ran.output;
  EXPECT_TRUE(contains(ran.output, "1 completed, 0 failed, 5 could not be loaded")) << ran.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
}

TEST_F(FirstLogin, NoBusStillCompletes) {
  std::vector<std::string> noBus{"DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                 (dir_ / "no-bus-here").string()};
  Finished full = run(cleanup(), noBus);
  EXPECT_EQ(full.status, 0) << full.output;
  EXPECT_FALSE(fs::exists(home_ / ".cache/e2e-item"));
  EXPECT_LT(full.took, 30s);
}

}  // namespace
