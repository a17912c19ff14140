// SPDX-License-Identifier: MIT
#include "host/prefs/preferences.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/base/memory_squeeze_test_support.h"
#include "host/system/places.h"
#include "host/prefs/plist.h"
#include "host/base/test_dir.h"
#include "host/base/unique_fd.h"

namespace vfhost::prefs {
namespace {

namespace fs = std::filesystem;
using plist::Value;
using vfhost::testing::fileContent;
using vfhost::testing::writeFile;

// The domain used where a test needs no name of its own. Its file is this name plus ".plist", and
// tests append ".lock" or ".bad" to that path to find the files the store keeps beside it.
constexpr const char* kDomain = "com.ostrel.Ambrel";

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that cannot be
// looked at gives 0, which differs from each mode the tests expect, so a missing item fails the
// comparison.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder that does not exist gives an empty set: the error_code form of the iterator then
// compares equal to the end at once. Callers can therefore compare before and after without
// checking that the folder is there.
std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.insert(entry.path().filename());
  return names;
}

// Each comparison adds 0 or 1. The marker is looked for anywhere in the name, so temporary files
// are counted for whatever domain they belong to.
int countTempFiles(const std::string& folder) {
  int count = 0;
  for (const auto& name : entries(folder)) count += name.find("~tmp-") != std::string::npos;
  return count;
}

// Runs body in a forked child, which starts with whatever in-process state the
// parent has: fork before the parent touches the domain to get a fresh store.
// Gives the child's exit code, or 128 + the signal that ended it.
int inChild(const std::function<int()>& body) {
  // The helper also offers a message string, which is dropped here. Bodies tell their failing step
  // by a distinct exit code instead, because a gtest failure recorded in the forked child does not
  // reach the parent.
  return testing::runInChild([&](std::string&) { return body(); }).code;
}

// A temporary home and system root per test, set before any thread starts.
class PrefsTest : public ::testing::Test {
 protected:
  // Points both places the store derives its paths from, the home and the system root, into one
  // fresh folder, so a test touches neither the real user's preferences nor the machine's managed
  // ones.
  void SetUp() override {
    char base[] = "/tmp/vf-prefs-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why base is a writable array
    // and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(base), nullptr);
    base_ = base;
    home_ = base_ + "/home";
    root_ = base_ + "/root";
    fs::create_directories(home_);
    fs::create_directories(root_);
    // Both variables must be saved before the calls below change them, or TearDown would put the
    // test's own values back.
    saveEnv("HOME");
    saveEnv("XDG_CONFIG_HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    savedRoot_ = systemRoot();
    setSystemRoot(root_);
    // Only the path is worked out; the folder is not made. Tests that plant a file there create it
    // first, and the others show that the store makes the missing folders itself.
    folder_ = home_ + "/.config/ambrel/preferences";
  }

  void TearDown() override {
    // An empty optional means the variable was not set at all, so it is unset again. A variable
    // that was set to an empty string is put back as empty, which is a different state.
    for (const auto& [name, value] : savedEnv_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    setSystemRoot(savedRoot_);
    // The error_code form does not throw when something cannot be deleted, so leftovers in the
    // temporary folder do not turn into a test failure.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::string file(const std::string& domain = kDomain) const {
    return folder_ + "/" + domain + ".plist";
  }

  std::string base_, home_, root_, folder_, savedRoot_;

 private:
  // Copies the value into a string at once, because the pointer getenv gives may no longer hold
  // after a later setenv or unsetenv of the same name.
  void saveEnv(const char* name) {
    const char* value = std::getenv(name);
    savedEnv_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

// One entry for each kind of value plus the ends of its range: empty strings, data and containers,
// an empty key, and both integer limits. 1 << 63 is 9223372036854775808, one more than INT64_MAX,
// so it can only come back right if unsigned values keep their own form. -86400 is one day before
// 1970 in seconds.
Value::Dictionary sampleValues() {
  using D = Value::Dictionary;
  return D{
      {"String", Value::string("Grüße <&> \"quoted\" ]]> \t tab")},
      {"EmptyString", Value::string("")},
      {"IntegerMin", Value::integer(INT64_MIN)},
      {"IntegerMax", Value::integer(INT64_MAX)},
      {"IntegerPastSigned", Value::unsignedInteger(std::uint64_t{1} << 63)},
      {"IntegerUnsignedMax", Value::unsignedInteger(UINT64_MAX)},
      {"Real", Value::real(0.1)},
      {"RealNegative", Value::real(-1.5e300)},
      {"True", Value::boolean(true)},
      {"False", Value::boolean(false)},
      {"Date", Value::date({1700000000})},
      {"DateBefore1970", Value::date({-86400})},
      {"Data", Value::data({0, 1, 0x7f, 0x80, 0xff})},
      {"EmptyData", Value::data({})},
      {"Array", Value::array({Value::integer(1), Value::string("two"),
                              Value::array({Value::boolean(false)})})},
      {"EmptyArray", Value::array({})},
      {"Dictionary", Value::dictionary(D{{"inner", Value::dictionary(D{{"", Value::real(2)}})}})},
      {"EmptyDictionary", Value::dictionary({})},
      {"", Value::string("empty key")},
  };
}

TEST_F(PrefsTest, EveryKindSurvivesTheFileAndReachesAnotherProcess) {
  const Value::Dictionary values = sampleValues();
  // The fork comes before the parent's first call for this domain. The child thus starts with
  // nothing loaded, and the parent later has nothing in memory that could hide a value missing
  // from the file.
  int rc = inChild([&] {
    for (const auto& [key, value] : values) setValue(key, value, kDomain);
    for (const auto& [key, value] : values)
      if (!(copyValue(key, kDomain) == value)) return 1;  // pending is seen at once
    // Shows that setValue alone leaves the disk untouched: the values just read back came from
    // this process's pending changes.
    if (fs::exists(file())) return 2;                     // but not stored yet
    if (!synchronize(kDomain)) return 3;
    for (const auto& [key, value] : values)
      if (!(copyValue(key, kDomain) == value)) return 4;
    return 0;
  });
  ASSERT_EQ(rc, 0);

  // Checked twice on purpose: first the file as the plist reader sees it, then, below, the same
  // values through the parent's own store, which has to load them from that file.
  EXPECT_TRUE(plist::readDictionaryFile(file()) == Value::dictionary(values));
  for (const auto& [key, value] : values) EXPECT_TRUE(copyValue(key, kDomain) == value) << key;
  EXPECT_TRUE(copyValue("Absent", kDomain).isNull());
  setValue("Ignored", Value(), kDomain);  // a null value does nothing
  EXPECT_TRUE(copyValue("Ignored", kDomain).isNull());
}

// Wraps the integer 1 in depth arrays, innermost first: 0 gives 1 itself, 2 gives [[1]].
Value nestedArrays(int depth) {
  Value value = Value::integer(1);
  for (int i = 0; i < depth; ++i) value = Value::array({value});
  return value;
}

TEST_F(PrefsTest, ValuesTheFileCannotCarryAreRefusedAndBlockNothing) {
  // Each row breaks one limit of the format: bytes that are not UTF-8 in a value or in a key, a
  // control character, a date past the last four-digit year, and nesting beyond the limit.
  const std::vector<std::pair<std::string, Value>> refused = {
      {"BadUTF8", Value::string("\xff\xfe")},
      {"ControlCharacter", Value::string("bell\x07")},
      {"DateAfterYear9999", Value::date({300000000000})},
      {"TooDeep", nestedArrays(plist::kMaxDepth)},  // one level more inside the file's dictionary
      {"Key\xff", Value::integer(1)},
  };
  for (const auto& [key, value] : refused) setValue(key, value, kDomain);
  // The exact edge of the depth limit. The file's own dictionary takes one level, so kMaxDepth - 1
  // arrays inside it just fit, while the kMaxDepth arrays of TooDeep do not.
  setValue("Deepest", nestedArrays(plist::kMaxDepth - 1), kDomain);
  setValue("Good", Value::integer(1), kDomain);

  for (const auto& [key, value] : refused) EXPECT_TRUE(copyValue(key, kDomain).isNull()) << key;
  // A refused value must be dropped when it is set. Were it kept as pending, this store would fail
  // on it and the two good values would not reach the file either.
  ASSERT_TRUE(synchronize(kDomain));
  Value stored = plist::readDictionaryFile(file());
  EXPECT_TRUE(stored == Value::dictionary({{"Deepest", nestedArrays(plist::kMaxDepth - 1)},
                                           {"Good", Value::integer(1)}}));
}

TEST_F(PrefsTest, OthersChangesAppearOnlyAfterSynchronizeAndNeverOverrideOwnPending) {
  EXPECT_TRUE(copyValue("Theirs", kDomain).isNull());  // loads this process's cache
  setValue("Mine", Value::string("parent"), kDomain);

  ASSERT_EQ(inChild([] {
              setValue("Theirs", Value::integer(7), kDomain);
              setValue("Mine", Value::string("child"), kDomain);
              return synchronize(kDomain) ? 0 : 1;
            }),
            0);
  // This child exits without a synchronize, so its change dies with its memory. The final check
  // that the key is absent from the file depends on that.
  ASSERT_EQ(inChild([] {
              setValue("Unsynchronized", Value::boolean(true), kDomain);
              return 0;
            }),
            0);

  // The first child has already written the key to the file, yet the parent still answers from
  // what it loaded at the start of the test; only its own synchronize brings the change into view.
  EXPECT_TRUE(copyValue("Theirs", kDomain).isNull());
  ASSERT_TRUE(synchronize(kDomain));
  EXPECT_TRUE(copyValue("Theirs", kDomain) == Value::integer(7));
  // Both processes wrote this key. The file held "child" when the parent synchronized; the
  // parent's pending change is applied over what was re-read, so "parent" wins here and in the
  // file.
  EXPECT_TRUE(copyValue("Mine", kDomain) == Value::string("parent"));

  Value stored = plist::readDictionaryFile(file());
  EXPECT_TRUE(stored.find("Theirs") == Value::integer(7));
  EXPECT_TRUE(stored.find("Mine") == Value::string("parent"));
  EXPECT_TRUE(stored.find("Unsynchronized").isNull());
}

TEST_F(PrefsTest, ConcurrentWritersKeepEveryKey) {
  // 8 writers with 40 keys each make 320 different keys, and each key is followed by its own
  // synchronize, so the writers compete for the lock 320 times.
  constexpr int kWriters = 8, kRounds = 40;
  // Used as a starting gate. A read on the pipe returns at end of file, which comes once no
  // process holds the write end: each child closes its copy first, so they all wait until the
  // parent closes the last one.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    // The child leaves through _exit on both paths, so it does not run on into the rest of the
    // test or the exit handlers it inherited from the parent.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // all start together when the gate closes
      for (int r = 0; r < kRounds; ++r) {
        setValue("w" + std::to_string(w) + "-" + std::to_string(r), Value::integer(r), kDomain);
        if (!synchronize(kDomain)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  // Taken before the gate opens, so the measured time covers the writers' whole run but not the
  // forking.
  auto start = std::chrono::steady_clock::now();
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("seconds", std::to_string(seconds));
  std::printf("%d writers x %d synchronizes: %.3f s\n", kWriters, kRounds, seconds);

  const Value storedFile = plist::readDictionaryFile(file());
  const Value::Dictionary* stored = storedFile.asDictionary();
  ASSERT_NE(stored, nullptr);
  // If two writers read the same old file and replaced it one after the other, the second would
  // wipe out the first one's key and fewer than 320 would be left. The full count shows that read,
  // merge and replace happen under one lock.
  EXPECT_EQ(stored->size(), std::size_t{kWriters * kRounds});
  for (int w = 0; w < kWriters; ++w)
    for (int r = 0; r < kRounds; ++r)
      EXPECT_TRUE(copyValue("w" + std::to_string(w) + "-" + std::to_string(r), kDomain) ==
                  Value::integer(r));
  EXPECT_EQ(countTempFiles(folder_), 0);
}

TEST_F(PrefsTest, ThreadsOfOneProcessShareTheDomain) {
  // 8 threads with 50 keys each make 400 keys, all different, so a smaller count at the end means
  // a lost change and not an overwritten one.
  constexpr int kThreads = 8, kKeys = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(k);
        setValue(key, Value::integer(k), kDomain);
        // Other threads may be synchronizing at this moment. A key just set has to stay visible
        // whether it is still pending or has already been carried to the file by another thread's
        // store.
        if (!(copyValue(key, kDomain) == Value::integer(k))) ADD_FAILURE() << key;
        // Stores after k = 9, 19, 29, 39 and 49. The last of these falls on the thread's final
        // key, so nothing is pending once the threads are joined and the file can be checked
        // without another synchronize.
        if (k % 10 == 9 && !synchronize(kDomain)) ADD_FAILURE() << "synchronize " << key;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const Value storedFile = plist::readDictionaryFile(file());
  const Value::Dictionary* stored = storedFile.asDictionary();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->size(), std::size_t{kThreads * kKeys});
}

TEST_F(PrefsTest, KilledWritersLeaveWholeFilesAndTheirTempFilesAreCleanedUp) {
  constexpr int kWriters = 4, kKills = 100;
  // Starts a child that writes until it is killed. The child's loop has no exit, so only the
  // parent reaches the return. Each writer has its own two keys, named by id, and fills its blob
  // with that id.
  auto startWriter = [](int id) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // A large value widens the window in which a kill lands mid-write.
      Value blob = Value::data(Value::Data(256 * 1024, static_cast<std::uint8_t>(id)));
      for (long round = 0;; ++round) {
        setValue("Blob" + std::to_string(id), blob, kDomain);
        setValue("Round" + std::to_string(id), Value::integer(round), kDomain);
        // Killed at any moment; the parent checks what the file holds.
        (void)synchronize(kDomain);
      }
    }
    return pid;
  };
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(startWriter(w));

  // The fixed seed gives the same victims and pauses in each run, though not the same interleaving
  // of the processes.
  std::mt19937 random(12345);
  int torn = 0, strays = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    // Waits between 0 and 19999 microseconds, so that kills land at varying points of a writer's
    // cycle of lock, read, write and replace.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    int victim = static_cast<int>(random() % kWriters);
    ::kill(writers[victim], SIGKILL);
    ::waitpid(writers[victim], nullptr, 0);
    // Runs while the other three writers are still storing, so it also shows that a reader meets
    // either the old file or the new one. Before the first store has finished there is no file,
    // which does not count as torn.
    if (fs::exists(file()) && plist::readDictionaryFile(file()).isNull()) ++torn;
    // Put in the victim's slot, so there are again four writers before the next kill and the final
    // loops over the slots reach each live child.
    writers[victim] = startWriter(victim);
  }
  for (pid_t pid : writers) ::kill(pid, SIGKILL);  // all at once: none survives to clean up
  for (pid_t pid : writers) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(torn, 0);
  ASSERT_FALSE(plist::readDictionaryFile(file()).isNull());

  // Earlier strays were already removed by the surviving writers; whatever
  // the last kills left stays, and one is planted so there is one for certain.
  strays = countTempFiles(folder_);
  std::printf("temporary files left by the last kills: %d\n", strays);
  RecordProperty("strays", std::to_string(strays));
  EXPECT_TRUE(writeFile(folder_ + "/" + kDomain + ".plist~tmp-abc123", "half a file"));

  setValue("After", Value::boolean(true), kDomain);
  // The killed writers held their locks as flock, which the kernel drops when a process ends, so
  // this store can get the lock even though none of them released it. It then clears the strays.
  ASSERT_TRUE(synchronize(kDomain));
  EXPECT_EQ(countTempFiles(folder_), 0);
  Value stored = plist::readDictionaryFile(file());
  EXPECT_TRUE(stored.find("After") == Value::boolean(true));
  // The store made after the kills merges with what the writers left and does not start afresh, so
  // each writer's last stored round must still be there.
  for (int w = 0; w < kWriters; ++w)
    EXPECT_FALSE(stored.find("Round" + std::to_string(w)).isNull()) << w;
}

TEST_F(PrefsTest, TempFilesOfOtherDomainsAreLeftAlone) {
  fs::create_directories(folder_);
  // A domain whose name begins with another's file name.
  const std::string other = std::string(kDomain) + ".plist.tmp-x";
  setValue("K", Value::integer(1), other);
  ASSERT_TRUE(synchronize(other));
  // Stored second, so that this domain's cleanup runs while the other file is there. That file's
  // name, com.ostrel.Ambrel.plist.tmp-x.plist, begins with this domain's file name, and a cleanup
  // that went by the prefix alone would delete it.
  setValue("K", Value::integer(2), kDomain);
  ASSERT_TRUE(synchronize(kDomain));
  EXPECT_TRUE(plist::readDictionaryFile(file(other)).find("K") == Value::integer(1));
}

// Another process that holds a domain's lock until it is killed: a real
// flock in a child, as a stuck writer would hold it.
class LockHolder {
 public:
  // Returns only once the child has the lock or has failed. The child sends one byte after flock
  // succeeds; if it exits early, its end of the pipe closes and the read gives 0, so holding() is
  // false. The lock's folder must exist beforehand, since open makes the file but no folder.
  explicit LockHolder(const std::string& lockPath) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Opened in the child, after the fork, because a flock belongs to the open file. With a
      // descriptor inherited from the parent, the parent's copy would keep the lock alive after
      // the child was killed.
      int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "h", 1);
      // The loop goes back to waiting if a handled signal ends one pause, so the lock stays held
      // until the kill.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  [[nodiscard]] bool holding() const { return holding_; }
  // The waitpid makes sure the child is gone, and its lock with it, before this returns, so the
  // caller may try the lock at once. Calling it again does nothing, which lets the destructor
  // follow an explicit release.
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // -1 stands for no child: not started yet, fork failed, or already released. Signalling that
  // number would reach every process the user may signal, hence the check in release.
  pid_t pid_ = -1;
  bool holding_ = false;
};

// Restores the store's lock bound when a test ends.
class LockWaitScope {
 public:
  // setLockWait gives back the bound it replaces, so one call both sets the new bound and saves
  // the old one for the destructor.
  explicit LockWaitScope(std::chrono::milliseconds bound) : old_(detail::setLockWait(bound)) {}
  ~LockWaitScope() { (void)detail::setLockWait(old_); }

 private:
  std::chrono::milliseconds old_;
};

TEST_F(PrefsTest, AHeldLockFailsTheStoreWithinTheBoundAndKeepsItsChanges) {
  using namespace std::chrono;
  fs::create_directories(folder_);
  LockHolder holder(file() + ".lock");
  ASSERT_TRUE(holder.holding());
  // Short enough for a quick test but long enough to tell a full wait from a single try. The upper
  // limit of 3 s below lies under the default of 5 s, so it also shows that this setting is the
  // one in force.
  const LockWaitScope bound(milliseconds(500));

  setValue("Mine", Value::integer(1), kDomain);
  auto start = steady_clock::now();
  StoreFailure failure;
  EXPECT_FALSE(synchronize(kDomain, Scope::User, failure));
  const auto waited = steady_clock::now() - start;
  EXPECT_EQ(failure.path, file() + ".lock");
  EXPECT_EQ(failure.error, ETIMEDOUT);
  EXPECT_EQ(failure.reason, "timed out waiting for the lock (another process holds it)");
  EXPECT_GE(waited, milliseconds(500));
  EXPECT_LT(waited, seconds(3));
  // The holder is stuck: later tries of this process do not wait it out again.
  start = steady_clock::now();
  EXPECT_FALSE(synchronize(kDomain));
  EXPECT_FALSE(deleteDomain(kDomain, Scope::User, failure));
  // The synchronize and the delete together must take less than 400 ms, under the 500 ms that one
  // full wait would cost, so neither of them waited. Their reason text differs from the first
  // failure's for that cause.
  EXPECT_LT(steady_clock::now() - start, milliseconds(400));
  EXPECT_EQ(failure.error, ETIMEDOUT);
  EXPECT_TRUE(failure.reason.starts_with("the lock is held by another process")) << failure.reason;
  EXPECT_FALSE(fs::exists(file()));
  // Neither the two failed stores nor the failed delete may drop the pending change; it is what
  // the store after the release writes.
  EXPECT_TRUE(copyValue("Mine", kDomain) == Value::integer(1));

  holder.release();
  ASSERT_TRUE(synchronize(kDomain));
  EXPECT_TRUE(plist::readDictionaryFile(file()).find("Mine") == Value::integer(1));
  // Had again, the lock is waited for as before.
  LockHolder again(file() + ".lock");
  ASSERT_TRUE(again.holding());
  setValue("Mine", Value::integer(2), kDomain);
  start = steady_clock::now();
  // The successful store above ended the state in which the lock is tried only once. A new holder
  // is therefore waited for over the whole 500 ms again.
  EXPECT_FALSE(synchronize(kDomain));
  EXPECT_GE(steady_clock::now() - start, milliseconds(500));
}

// The positive control: with a bound far beyond the test's patience the store
// waits as long as the holder holds, so the test above would see a hang.
TEST_F(PrefsTest, WithoutABoundTheStoreWaitsForTheHolder) {
  using namespace std::chrono;
  fs::create_directories(folder_);
  LockHolder holder(file() + ".lock");
  ASSERT_TRUE(holder.holding());
  const LockWaitScope bound(hours(1));
  setValue("Mine", Value::integer(1), kDomain);
  // -1 means that the store has not returned. It is atomic because the test reads it while the
  // other thread may be writing it.
  std::atomic<int> result{-1};
  std::thread store([&] { result = synchronize(kDomain) ? 1 : 0; });
  std::this_thread::sleep_for(seconds(1));
  // An EXPECT and not an ASSERT: the test must go on to release the lock and join, since
  // destroying a thread that was not joined ends the whole program.
  EXPECT_EQ(result.load(), -1) << "the store did not wait for the lock";
  holder.release();
  store.join();
  EXPECT_EQ(result.load(), 1);
}

struct CorruptCase {
  const char* name;
  std::string bytes;
};
// gtest finds this by its name and signature and prints the case's name, where it would otherwise
// dump the raw bytes of the file.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class PrefsCorruptFileTest : public PrefsTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(PrefsCorruptFileTest, IsMovedAsideByteForByteAndNeverOverwritten) {
  fs::create_directories(folder_);
  const std::string& bytes = GetParam().bytes;
  EXPECT_TRUE(writeFile(file(), bytes));

  EXPECT_TRUE(copyValue("Old", kDomain).isNull());
  // An unreadable file is moved aside only when there is something to write in its place. With
  // nothing pending the call succeeds and leaves the bytes where they are.
  EXPECT_TRUE(synchronize(kDomain));  // nothing to store: the file stays where it is
  EXPECT_EQ(fileContent(file()), bytes);

  setValue("New", Value::integer(1), kDomain);
  ASSERT_TRUE(synchronize(kDomain));
  EXPECT_EQ(fileContent(file() + ".bad"), bytes);
  EXPECT_TRUE(plist::readDictionaryFile(file()) ==
              Value::dictionary({{"New", Value::integer(1)}}));

  const std::string second = bytes + "second";
  EXPECT_TRUE(writeFile(file(), second));
  setValue("Newer", Value::integer(2), kDomain);
  ASSERT_TRUE(synchronize(kDomain));
  // The first file set aside keeps its name and content; the second corrupt file takes the next
  // free name, .bad.1, so no earlier copy is lost.
  EXPECT_EQ(fileContent(file() + ".bad"), bytes);
  EXPECT_EQ(fileContent(file() + ".bad.1"), second);
  // The store went on as if the file were empty: only this process's changes
  // since the last synchronize are in the new file.
  EXPECT_TRUE(plist::readDictionaryFile(file()) ==
              Value::dictionary({{"Newer", Value::integer(2)}}));
  // The value was stored by this process earlier, but the file holding it was then overwritten
  // from outside. The store must follow the file and not bring the key back from memory.
  EXPECT_TRUE(copyValue("New", kDomain).isNull());
}

const std::string kValidXML =
    plist::toXML(Value::dictionary({{"Old", Value::string("value")}})).value_or("");

// Each row fails to give a dictionary in its own way; ArrayAtTop is even a well-formed property
// list. BinaryBytes passes its length of 4 because it begins with a zero byte: without the length
// the string would end there and repeat the Empty case.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PrefsCorruptFileTest,
    ::testing::Values(CorruptCase{"NotXML", "not a property list\n"},
                      CorruptCase{"Empty", ""},
                      CorruptCase{"Truncated", kValidXML.substr(0, kValidXML.size() / 2)},
                      CorruptCase{"ArrayAtTop", plist::toXML(Value::array({Value::integer(1)})).value_or("")},
                      CorruptCase{"BinaryBytes", std::string("\0\xff\xfe\x01", 4)}),
    [](const auto& row) { return std::string(row.param.name); });

// What is put in the way and where. Each one hits a different step of a store: making the folders,
// opening the lock, or reading the domain's file.
enum class Blocker { ConfigFolderIsFile, PreferencesFolderIsFile, DataFileIsFolder, DataFileIsFifo,
                     LockIsFolder };

// Where the failure is told to be: the preferences folder, the domain's
// file or its lock; and the errno there.
enum class FailedAt { Folder, File, Lock };

struct BlockedCase {
  const char* name;
  Blocker blocker;
  FailedAt at;
  int error;
};
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class PrefsBlockedFolderTest : public PrefsTest,
                               public ::testing::WithParamInterface<BlockedCase> {};

// As root permission bits stop nothing, so the failures are made with a file
// where a folder should be and a folder where a file should be.
TEST_P(PrefsBlockedFolderTest, SynchronizeFailsKeepsPendingAndRetriesLater) {
  std::string blocker;
  switch (GetParam().blocker) {
    case Blocker::ConfigFolderIsFile:
      // The obstacle sits one level above the preferences folder, yet the failure is expected to
      // name the preferences folder, because that is the folder the store could not have.
      blocker = home_ + "/.config/ambrel";
      fs::create_directories(home_ + "/.config");
      EXPECT_TRUE(writeFile(blocker, "in the way"));
      break;
    case Blocker::PreferencesFolderIsFile:
      blocker = folder_;
      fs::create_directories(home_ + "/.config/ambrel");
      EXPECT_TRUE(writeFile(blocker, "in the way"));
      break;
    case Blocker::DataFileIsFolder:
      blocker = file();
      fs::create_directories(blocker);
      break;
    case Blocker::DataFileIsFifo:  // must neither hang the reader nor be replaced
      blocker = file();
      fs::create_directories(folder_);
      ASSERT_EQ(::mkfifo(blocker.c_str(), 0600), 0);
      break;
    case Blocker::LockIsFolder:
      blocker = file() + ".lock";
      fs::create_directories(blocker);
      break;
  }
  const std::string parent = fs::path(blocker).parent_path();
  // The lock file may be new; nothing else may be.
  const std::string lock = std::string(kDomain) + ".plist.lock";
  auto before = entries(parent);
  // The lock file is left out on both sides, since taking the lock may create it before the
  // blocked step is reached. Anything else new, such as a temporary file or a .bad copy, makes the
  // comparison below fail.
  before.erase(lock);

  setValue("Key", Value::string("kept"), kDomain);
  StoreFailure failure;
  EXPECT_FALSE(synchronize(kDomain, Scope::User, failure));
  // Indexed by FailedAt, so the order has to stay that of the enum: Folder, File, Lock.
  const std::string at[] = {folder_, file(), file() + ".lock"};
  EXPECT_EQ(failure.path, at[static_cast<int>(GetParam().at)]);
  EXPECT_EQ(failure.error, GetParam().error) << failure.reason;
  EXPECT_EQ(failure.reason, std::strerror(GetParam().error));
  EXPECT_TRUE(copyValue("Key", kDomain) == Value::string("kept"));
  auto after = entries(parent);
  after.erase(lock);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(copyValue("Other", kDomain).isNull());
  // Whatever was in the way must be untouched after the failed store: the file with its text, the
  // folder still empty, the FIFO still a FIFO and not replaced by a regular file.
  if (fs::is_regular_file(blocker)) EXPECT_EQ(fileContent(blocker), "in the way");
  else if (fs::is_directory(blocker)) EXPECT_TRUE(fs::is_empty(blocker));
  else EXPECT_TRUE(fs::is_fifo(blocker));

  fs::remove_all(blocker);
  // The same failure object is passed again while it still holds the first error, so the checks
  // below show that a success clears it. The pending value is set only once, before the failure,
  // and must be stored now.
  ASSERT_TRUE(synchronize(kDomain, Scope::User, failure));
  EXPECT_EQ(failure.error, 0);
  EXPECT_EQ(failure.path, "");
  EXPECT_TRUE(plist::readDictionaryFile(file()).find("Key") == Value::string("kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Blockers, PrefsBlockedFolderTest,
    ::testing::Values(
        BlockedCase{"ConfigFolderIsFile", Blocker::ConfigFolderIsFile, FailedAt::Folder, ENOTDIR},
        BlockedCase{"PreferencesFolderIsFile", Blocker::PreferencesFolderIsFile, FailedAt::Folder, ENOTDIR},
        BlockedCase{"DataFileIsFolder", Blocker::DataFileIsFolder, FailedAt::File, EISDIR},
        BlockedCase{"DataFileIsFifo", Blocker::DataFileIsFifo, FailedAt::File, EINVAL},
        BlockedCase{"LockIsFolder", Blocker::LockIsFolder, FailedAt::Lock, EISDIR}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PrefsTest, FoldersAndFilesArePrivateWhateverTheUmask) {
  // With a umask of 0 nothing is masked away, so the modes checked below are exactly those the
  // store asks for. The old umask is put back before the first ASSERT, so that a failure does not
  // leave it changed for later tests.
  mode_t old = ::umask(0);
  setValue("Key", Value::integer(1), kDomain);
  bool stored = synchronize(kDomain);
  ::umask(old);
  ASSERT_TRUE(stored);
  EXPECT_EQ(modeOf(home_ + "/.config/ambrel"), 0700u);
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(file() + ".lock"), 0600u);
}

// One setting of XDG_CONFIG_HOME and whether the store should follow it. An empty optional leaves
// the variable unset, which is a separate case from setting it to an empty string.
struct ConfigCase {
  const char* name;
  std::optional<std::string> xdg;  // relative to the test's base folder when it begins with "@"
  bool usesXdg;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class PrefsConfigHomeTest : public PrefsTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(PrefsConfigHomeTest, ChoosesTheConfigurationFolder) {
  const ConfigCase& c = GetParam();
  std::string xdgFolder = base_ + "/xdg";
  if (c.xdg) {
    // Only the value "@" itself is replaced. The stand-alone list of cases cannot name the folder,
    // because its path is made afresh for each test.
    std::string value = *c.xdg == "@" ? xdgFolder : *c.xdg;
    ::setenv("XDG_CONFIG_HOME", value.c_str(), 1);
  }
  setValue("Key", Value::integer(1), kDomain);
  ASSERT_TRUE(synchronize(kDomain));
  // An empty or relative XDG_CONFIG_HOME counts as not set, so for those rows the file is expected
  // under the home's .config just as when the variable is missing.
  std::string expected = (c.usesXdg ? xdgFolder : home_ + "/.config") +
                         "/ambrel/preferences/" + kDomain + ".plist";
  EXPECT_TRUE(plist::readDictionaryFile(expected).find("Key") == Value::integer(1));
}

INSTANTIATE_TEST_SUITE_P(Variants, PrefsConfigHomeTest,
                         ::testing::Values(ConfigCase{"Unset", std::nullopt, false},
                                           ConfigCase{"Absolute", "@", true},
                                           ConfigCase{"Empty", "", false},
                                           ConfigCase{"Relative", "xdg", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(PrefsTest, DomainsThatCouldNameAPathAreRefused) {
  // The names would leave the folder, hide the file, or hold characters outside the plain set.
  // Setting a value for such a domain is silently dropped; only synchronize reports it, by giving
  // false.
  for (const std::string domain :
       {"", ".", "..", ".hidden", "a/b", "../escape", "/abs", "a b", "a\\b", "ä", "a*"}) {
    setValue("Key", Value::boolean(true), domain);
    EXPECT_FALSE(synchronize(domain)) << domain;
    EXPECT_TRUE(copyValue("Key", domain).isNull()) << domain;
    EXPECT_FALSE(appBooleanLookup("Key", domain)) << domain;
  }
  // A refused name must be turned away before any folder is made, so the home is still empty after
  // all the attempts.
  EXPECT_TRUE(fs::is_empty(home_));

  // The other side of the rule: dots inside the name, a leading hyphen, an underscore, digits and
  // a single letter are all accepted.
  for (const std::string domain : {"com.ostrel.Ambrel.managed", "-a_b.1", "X"}) {
    setValue("Key", Value::boolean(true), domain);
    EXPECT_TRUE(synchronize(domain)) << domain;
    EXPECT_TRUE(fs::exists(file(domain))) << domain;
  }
}

// One change made to an otherwise good managed place, so that a different result of the lookup can
// come only from that change.
enum class Tamper { None, NoFile, FileGroupWritable, FileWorldWritable, ManagedFolderGroupWritable,
                    EtcFolderWorldWritable, FileIsLink, FolderIsLink, FileCorrupt, FileIsFifo };

struct LookupCase {
  const char* name;
  Value managed;  // the key's value in the managed file; null: the file lacks the key
  Value user;     // the key's value in the user's domain (set, not yet stored)
  bool expected;
  Tamper tamper = Tamper::None;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class PrefsLookupTest : public PrefsTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(PrefsLookupTest, ManagedFileFirstThenTheUsersDomain) {
  const LookupCase& c = GetParam();
  const std::string domain = "com.ostrel.Ambrel.managed";
  const std::string managedFolder = root_ + "/etc/ambrel/managed";
  fs::create_directories(managedFolder);
  // The folders were just created under the process's umask, which may leave them group-writable.
  // The modes are set outright, or the trust rule could refuse the place before the case has
  // changed anything.
  for (const std::string& folder : {root_ + "/etc", root_ + "/etc/ambrel", managedFolder})
    ::chmod(folder.c_str(), 0755);
  const std::string managedFile = managedFolder + "/" + domain + ".plist";
  // The extra key keeps the managed file present and readable in the rows where it lacks Flag, so
  // these test a missing key and not a missing file.
  Value::Dictionary managed{{"Other", Value::boolean(true)}};
  // The condition asks whether there is a value, not whether it is true: the row
  // ManagedFalseBeatsUserTrue needs its false to be written to the file.
  if (c.managed) managed.emplace("Flag", c.managed);
  ASSERT_TRUE(plist::writeDictionaryFile(Value::dictionary(managed), managedFile, 0644));
  ::chmod(managedFile.c_str(), 0644);
  // Only set and not synchronized, so the lookup has to take this process's pending user values
  // into account.
  if (c.user) setValue("Flag", c.user, domain);

  switch (c.tamper) {
    case Tamper::None: break;
    case Tamper::NoFile: fs::remove(managedFile); break;
    case Tamper::FileGroupWritable: ::chmod(managedFile.c_str(), 0664); break;
    case Tamper::FileWorldWritable: ::chmod(managedFile.c_str(), 0646); break;
    case Tamper::ManagedFolderGroupWritable: ::chmod(managedFolder.c_str(), 0775); break;
    // The sticky bit, the leading 1, keeps others from deleting files that are not theirs, but the
    // folder is still writable by all and so does not count.
    case Tamper::EtcFolderWorldWritable: ::chmod((root_ + "/etc").c_str(), 01777); break;
    // The file is moved as it is and linked back, so the content and mode reached through the link
    // are still good. Only the link itself can be the reason for refusing it.
    case Tamper::FileIsLink:
      fs::rename(managedFile, root_ + "/real.plist");
      fs::create_symlink(root_ + "/real.plist", managedFile);
      break;
    case Tamper::FolderIsLink:
      fs::rename(managedFolder, root_ + "/elsewhere");
      fs::create_directory_symlink(root_ + "/elsewhere", managedFolder);
      break;
    case Tamper::FileCorrupt: EXPECT_TRUE(writeFile(managedFile, "<plist><dict><key>Flag</key>")); break;
    // Opening a FIFO for reading normally blocks until a writer comes, so a lookup that opened it
    // that way would hang here instead of failing.
    case Tamper::FileIsFifo:
      fs::remove(managedFile);
      ASSERT_EQ(::mkfifo(managedFile.c_str(), 0644), 0);
      break;
  }
  EXPECT_EQ(appBooleanLookup("Flag", domain), c.expected);
}

const Value kTrue = Value::boolean(true), kFalse = Value::boolean(false);

// In most rows for an ignored file the managed and the user's value differ, so the result tells
// which was used. ManagedStringIsNoBoolean shows that a managed key settles the matter even when
// it has no boolean reading: the result is false and the user's true is not asked.
INSTANTIATE_TEST_SUITE_P(
    Sources, PrefsLookupTest,
    ::testing::Values(
        LookupCase{"ManagedTrue", kTrue, {}, true},
        LookupCase{"ManagedFalseBeatsUserTrue", kFalse, kTrue, false},
        LookupCase{"ManagedOne", Value::integer(1), {}, true},
        LookupCase{"ManagedZeroBeatsUserTrue", Value::integer(0), kTrue, false},
        LookupCase{"ManagedRealHalf", Value::real(0.5), {}, true},
        LookupCase{"ManagedStringIsNoBoolean", Value::string("YES"), kTrue, false},
        LookupCase{"ManagedLacksKeyUserTrue", {}, kTrue, true},
        LookupCase{"ManagedLacksKeyUserFalse", {}, kFalse, false},
        LookupCase{"ManagedLacksKeyUserNumber", {}, Value::integer(2), true},
        LookupCase{"ManagedLacksKeyUserString", {}, Value::string("true"), false},
        LookupCase{"NowhereAtAll", {}, {}, false, Tamper::NoFile},
        LookupCase{"NoManagedFileUserTrue", kTrue, kTrue, true, Tamper::NoFile},
        LookupCase{"GroupWritableFileIgnored", kTrue, kFalse, false, Tamper::FileGroupWritable},
        LookupCase{"WorldWritableFileIgnored", kTrue, {}, false, Tamper::FileWorldWritable},
        LookupCase{"GroupWritableFolderIgnored", kFalse, kTrue, true,
                   Tamper::ManagedFolderGroupWritable},
        LookupCase{"WorldWritableEtcIgnored", kTrue, {}, false, Tamper::EtcFolderWorldWritable},
        LookupCase{"LinkedFileIgnored", kTrue, {}, false, Tamper::FileIsLink},
        LookupCase{"LinkedFolderIgnored", kTrue, {}, false, Tamper::FolderIsLink},
        LookupCase{"CorruptFileIgnored", kFalse, kTrue, true, Tamper::FileCorrupt},
        LookupCase{"FifoIgnored", kFalse, kTrue, true, Tamper::FileIsFifo}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PrefsTest, LookupReadsTheUsersStoredFile) {
  const std::string domain = "com.ostrel.Ambrel.managed";
  fs::create_directories(folder_);
  // Written straight to the file and not through setValue, so the lookup can find the flag only by
  // loading the user's domain from disk.
  ASSERT_TRUE(plist::writeDictionaryFile(Value::dictionary({{"Flag", kTrue}}), file(domain)));
  EXPECT_TRUE(appBooleanLookup("Flag", domain));
  EXPECT_FALSE(appBooleanLookup("Missing", domain));
}

// At the real root only root's managed files count; elsewhere the owner does
// not matter. The real "/etc" is hidden by a tmpfs in a private mount
// namespace of a child, so nothing of the machine is touched.
TEST_F(PrefsTest, AtTheRealRootOnlyRootsManagedFilesCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string domain = "com.ostrel.Ambrel.managed";
  const std::string testRoot = root_;
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([&](std::string& message) {
    if (::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
      message = "no tmpfs over /etc";
      return testing::kChildSkip;
    }
    // Makes a managed file that passes the rule under the given root. An empty root gives
    // /etc/ambrel/managed, which lies on the tmpfs mounted above, so the mount has to come first.
    auto place = [&](const std::string& root) {
      std::string managed = root + "/etc/ambrel/managed";
      fs::create_directories(managed);
      for (const std::string& f : {root + "/etc/ambrel", managed}) ::chmod(f.c_str(), 0755);
      std::string path = managed + "/" + domain + ".plist";
      EXPECT_TRUE(plist::writeDictionaryFile(Value::dictionary({{"Flag", Value::boolean(true)}}), path, 0644));
      return path;
    };
    std::string atRoot = place("");
    setSystemRoot("/.");  // the real root, however spelt
    if (!appBooleanLookup("Flag", domain)) return 1;
    // Nothing but the owner changes here, and the same lookup must turn from true to false. The
    // codes returned differ for each step, so the parent's message shows which one failed.
    if (::chown(atRoot.c_str(), 1000, 1000) != 0 || appBooleanLookup("Flag", domain)) return 2;
    // Shown as untrusted, and a write never merges it.
    const ManagedTrust trust = managedTrust(domain);
    if (trust.status != ManagedTrust::Untrusted ||
        !trust.reason.ends_with(atRoot + " is owned by uid 1000, not by root")) {
      message = trust.reason;
      return 6;
    }
    if (readDomain(domain, Scope::Managed).status != DomainContents::Untrusted) return 7;
    const std::string before = fileContent(atRoot);
    setValue("Other", Value::boolean(true), domain, Scope::Managed);
    // The store must fail and also leave the bytes alone: merging would turn content that the rule
    // refuses into a file written, and so owned, by root.
    if (synchronize(domain, Scope::Managed) || fileContent(atRoot) != before) return 8;
    removeValue("Other", domain, Scope::Managed);
    // Giving the file back to root makes it count again, which shows that the owner alone was the
    // cause. The next step then spoils the folder while the file itself stays good.
    if (::chown(atRoot.c_str(), 0, 0) != 0 || !appBooleanLookup("Flag", domain)) return 3;
    if (::chown("/etc/ambrel/managed", 1000, 1000) != 0 || appBooleanLookup("Flag", domain))
      return 4;

    std::string elsewhere = place(testRoot);
    setSystemRoot(testRoot);
    // The same owner, 1000, is accepted under a root other than "/", so the lookup is still true
    // here.
    if (::chown(elsewhere.c_str(), 1000, 1000) != 0 || !appBooleanLookup("Flag", domain))
      return 5;
    return 0;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// A managed place the trust rule refuses: the lookup ignores it, reads call
// it untrusted, and no write merges or replaces it.
struct UntrustedCase {
  const char* name;
  std::function<void(const std::string& managed, const std::string& file)> spoil;
  const char* why;  // the end of the reason
};
void PrintTo(const UntrustedCase& c, std::ostream* os) { *os << c.name; }

class PrefsUntrustedManagedTest : public PrefsTest,
                                  public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(PrefsUntrustedManagedTest, IsIgnoredShownAsSuchAndNeverWritten) {
  const UntrustedCase& c = GetParam();
  const std::string domain = "com.ostrel.Ambrel.managed";
  const std::string managed = root_ + "/etc/ambrel/managed";
  const std::string path = managed + "/" + domain + ".plist";
  setValue("Planted", Value::boolean(true), domain, Scope::Managed);
  ASSERT_TRUE(synchronize(domain, Scope::Managed));
  // The store has just made this place itself and it counts, so each refusal after the next line
  // is due to the spoiling alone.
  ASSERT_EQ(managedTrust(domain).status, ManagedTrust::Trusted);
  c.spoil(managed, path);
  // Read through the link in the rows that make one, so the comparison at the end also shows that
  // no write went through the link to the real file.
  const std::string before = fileContent(path);

  const ManagedTrust trust = managedTrust(domain);
  EXPECT_EQ(trust.status, ManagedTrust::Untrusted);
  EXPECT_TRUE(trust.reason.ends_with(c.why)) << trust.reason;
  EXPECT_FALSE(appBooleanLookup("Planted", domain));
  const DomainContents read = readDomain(domain, Scope::Managed);
  EXPECT_EQ(read.status, DomainContents::Untrusted);
  // The read and the trust query must give the same words, since a person is shown either one of
  // them.
  EXPECT_EQ(read.reason, trust.reason);
  EXPECT_TRUE(read.entries.empty());

  setValue("Mine", Value::boolean(true), domain, Scope::Managed);
  EXPECT_FALSE(synchronize(domain, Scope::Managed));
  EXPECT_FALSE(deleteDomain(domain, Scope::Managed));
  EXPECT_EQ(fileContent(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Places, PrefsUntrustedManagedTest,
    ::testing::Values(
        UntrustedCase{"FileWritableByOthers",
                      [](const std::string&, const std::string& file) { ::chmod(file.c_str(), 0646); },
                      "plist is writable by its group or by others"},
        UntrustedCase{"FileWritableByItsGroup",
                      [](const std::string&, const std::string& file) { ::chmod(file.c_str(), 0664); },
                      "plist is writable by its group or by others"},
        UntrustedCase{"FolderWritableByOthers",
                      [](const std::string& managed, const std::string&) {
                        ::chmod(managed.c_str(), 0777);
                      },
                      "managed is writable by its group or by others"},
        UntrustedCase{"FolderIsALink",
                      [](const std::string& managed, const std::string&) {
                        // The link's target is a bare name, resolved from the folder that holds
                        // the link, so it leads to the folder just renamed. The path still works,
                        // and only its being a link can be refused.
                        fs::rename(managed, managed + "-real");
                        fs::create_directory_symlink("managed-real", managed);
                      },
                      "managed is a symbolic link"},
        UntrustedCase{"FileIsALink",
                      [](const std::string&, const std::string& file) {
                        fs::rename(file, file + "-real");
                        fs::create_symlink(fs::path(file).filename().string() + "-real", file);
                      },
                      "plist is a symbolic link"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PrefsTest, ATrustedManagedFileIsMergedByAWrite) {
  const std::string domain = "com.ostrel.Ambrel.managed";
  // Nothing has been made under the system root yet. Missing is not a refusal, so the store below
  // is allowed to create the folders and the file.
  EXPECT_EQ(managedTrust(domain).status, ManagedTrust::Missing);
  setValue("First", Value::integer(1), domain, Scope::Managed);
  ASSERT_TRUE(synchronize(domain, Scope::Managed));
  setValue("Second", Value::integer(2), domain, Scope::Managed);
  ASSERT_TRUE(synchronize(domain, Scope::Managed));
  const DomainContents read = readDomain(domain, Scope::Managed);
  ASSERT_EQ(read.status, DomainContents::Read);
  // The keys were stored by two separate synchronizes. Finding both in a fresh read of the file
  // shows that the second one kept what the first had written.
  EXPECT_EQ(read.entries, (Value::Dictionary{{"First", Value::integer(1)},
                                             {"Second", Value::integer(2)}}));
}

// The rule itself, also for kinds of items the tests above do not make.
struct TrustCase {
  const char* name;
  unsigned mode, owner;
  bool folder, rootOwnerRequired, expected;
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class PrefsTrustRuleTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(PrefsTrustRuleTest, Decides) {
  const TrustCase& c = GetParam();
  EXPECT_EQ(detail::managedItemTrusted(c.mode, c.owner, c.folder, c.rootOwnerRequired),
            c.expected);
}

// Most refused rows break a single condition. 0664 has the group's write bit 020 and 0646 the
// others' write bit 002, so each is tested by itself. UserFileAtRealRoot and UserFileElsewhere
// both have owner 1000 and differ in result because only the first requires root.
INSTANTIATE_TEST_SUITE_P(
    Items, PrefsTrustRuleTest,
    ::testing::Values(
        TrustCase{"RootFileAtRealRoot", S_IFREG | 0644, 0, false, true, true},
        TrustCase{"UserFileAtRealRoot", S_IFREG | 0644, 1000, false, true, false},
        TrustCase{"UserFolderAtRealRoot", S_IFDIR | 0755, 1000, true, true, false},
        TrustCase{"UserFileElsewhere", S_IFREG | 0600, 1000, false, false, true},
        TrustCase{"GroupWritableFile", S_IFREG | 0664, 0, false, true, false},
        TrustCase{"WorldWritableFile", S_IFREG | 0646, 0, false, false, false},
        TrustCase{"StickyWorldWritableFolder", S_IFDIR | 01777, 0, true, true, false},
        TrustCase{"RootFolder", S_IFDIR | 0755, 0, true, true, true},
        TrustCase{"FolderWhereFileExpected", S_IFDIR | 0755, 0, false, true, false},
        TrustCase{"FileWhereFolderExpected", S_IFREG | 0755, 0, true, true, false},
        TrustCase{"Link", S_IFLNK | 0777, 0, false, true, false},
        TrustCase{"Fifo", S_IFIFO | 0644, 0, false, true, false}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Files other writers make: a repeated key, a file too large to read.

std::vector<std::string> toldMessages;
// A plain function writing to a global, because the handler is a bare function pointer and cannot
// carry captured state. It runs under the store's locks, so it only records the text and leaves
// the checks to the test.
void recordMessage(const std::string& message) { toldMessages.push_back(message); }

TEST_F(PrefsTest, RepeatedKeyLastValueCountsIsToldOnceAndTheNextSynchronizeRewritesIt) {
  fs::create_directories(folder_);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "<key>Version</key><string>12</string>\n"
      "<key>Twice</key><integer>1</integer>\n"
      "<key>Twice</key><integer>2</integer>\n"
      "</dict>\n</plist>\n";
  EXPECT_TRUE(writeFile(file(), xml));
  toldMessages.clear();
  setDiagnosticHandler(&recordMessage);

  EXPECT_EQ(copyValue("Twice", kDomain), Value::integer(2));
  EXPECT_EQ(copyValue("Version", kDomain), Value::string("12"));
  // The first synchronize replaces the file by one without the repeat; the second finds it in
  // order. The message count below covers both of them and the two reads before.
  ASSERT_TRUE(synchronize(kDomain));  // nothing pending, rewritten all the same
  ASSERT_TRUE(synchronize(kDomain));
  // Taken out before the checks, so that a failing ASSERT cannot leave the handler in place for
  // later tests.
  setDiagnosticHandler(nullptr);

  EXPECT_TRUE(plist::readDictionaryFile(file()) ==
              Value::dictionary({{"Twice", Value::integer(2)}, {"Version", Value::string("12")}}));
  // A repeated key is mended in place and not treated as corruption, so no copy is set aside.
  EXPECT_FALSE(fs::exists(file() + ".bad"));
  ASSERT_EQ(toldMessages.size(), 1u);
  EXPECT_NE(toldMessages[0].find(file()), std::string::npos);
  // The strict reader still refuses the same bytes.
  EXPECT_TRUE(plist::fromXML(xml).isNull());
}

TEST_F(PrefsTest, FileOverTheCapIsUnparseableWithoutBeingReadAndKeptAside) {
  fs::create_directories(folder_);
  {
    // Sparse: the size without the disk space (or the memory) of it.
    UniqueFd fd(::open(file().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // One byte over the limit, the smallest size that must be refused. The block closes the file
    // before the store looks at it.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(plist::kMaxFileSize) + 1), 0);
  }
  EXPECT_TRUE(copyValue("Old", kDomain).isNull());
  EXPECT_EQ(readDomain(kDomain).status, DomainContents::Unparseable);
  setValue("New", Value::integer(1), kDomain);
  ASSERT_TRUE(synchronize(kDomain));
  EXPECT_EQ(fs::file_size(file() + ".bad"), plist::kMaxFileSize + 1);
  EXPECT_TRUE(plist::readDictionaryFile(file()) == Value::dictionary({{"New", Value::integer(1)}}));
}

using vfhost::testing::kAddressLimitWorks;
using vfhost::testing::limitAddressSpace;

TEST_F(PrefsTest, FileTooLargeForTheMemoryFailsTheCallAndIsNotTakenForCorrupt) {
  if (!kAddressLimitWorks) GTEST_SKIP() << "an address-space limit cannot work under AddressSanitizer";
  fs::create_directories(folder_);
  // Under the cap, but parsed it needs far more than the child may have.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  // Adds numbered keys until the text reaches 12 MiB, so the key k1 looked for below is near the
  // start of a file that is well-formed throughout.
  for (int i = 0; xml.size() < 12 * 1024 * 1024; ++i)
    xml += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>\n";
  xml += "</dict>\n</plist>\n";
  ASSERT_TRUE(writeFile(file(), xml));

  const int code = inChild([&] {
    // 24u << 20 is 24 MiB, only twice the size of the file's text, which leaves too little for the
    // parsed entries besides. The limit is set in the child so that the parent can still read the
    // file afterwards.
    if (!limitAddressSpace(24u << 20)) return 10;
    if (!copyValue("k1", kDomain).isNull()) return 11;  // could not be read: nothing seen
    // The status must be Failed and not Unparseable. Taken for corrupt, the file would be moved
    // aside by the synchronize below and replaced by one holding only the new key.
    if (readDomain(kDomain).status != DomainContents::Failed) return 12;
    setValue("New", Value::integer(1), kDomain);
    if (synchronize(kDomain)) return 13;  // and nothing stored over it
    return 0;
  });
  EXPECT_EQ(code, 0);
  // Positive control: with memory the same file reads, whole, where it was.
  EXPECT_EQ(fileContent(file()), xml);
  EXPECT_FALSE(fs::exists(file() + ".bad"));
  EXPECT_EQ(copyValue("k1", kDomain), Value::integer(1));
}

TEST_F(PrefsTest, NothingLargerThanTheCapIsWrittenSoNoDomainIsKeptAsideForItsSize) {
  setValue("Huge", Value::string(std::string(plist::kMaxFileSize + 1, 'x')), kDomain);
  EXPECT_TRUE(copyValue("Huge", kDomain).isNull());  // refused at once

  // One value of 9 MiB has to fit under the limit and two, 18 MiB together, must not. If
  // kMaxFileSize is changed, this size has to be chosen again to keep both true.
  const Value nine = Value::string(std::string(9u << 20, 'x'));
  setValue("First", nine, kDomain);
  ASSERT_TRUE(synchronize(kDomain));
  setValue("Second", nine, kDomain);
  // Each value is acceptable by itself, so setValue takes the second one; the excess shows only
  // when the whole file is put together. The store then fails and the file keeps its earlier
  // content.
  EXPECT_FALSE(synchronize(kDomain));  // the two together would be over the cap
  EXPECT_FALSE(fs::exists(file() + ".bad"));
  EXPECT_TRUE(plist::readDictionaryFile(file()) == Value::dictionary({{"First", nine}}));
}

// ---------------------------------------------------------------------------
// Removal, listing and the managed scope, for the administrator's command.

TEST_F(PrefsTest, RemovedKeysGoAtTheSynchronizeAndOthersKeysStay) {
  setValue("Mine", Value::integer(1), kDomain);
  setValue("Gone", Value::integer(2), kDomain);
  ASSERT_TRUE(synchronize(kDomain));
  // Adds a key to the file behind the parent's back. The parent has not seen it when it stores its
  // removal, so the key survives only if the removal is applied to the file as re-read.
  ASSERT_EQ(inChild([] {
              setValue("Theirs", Value::integer(3), kDomain);
              return synchronize(kDomain) ? 0 : 1;
            }),
            0);
  removeValue("Gone", kDomain);
  removeValue("NeverThere", kDomain);
  // The file still holds the key at this point; the pending removal alone hides it from this
  // process.
  EXPECT_TRUE(copyValue("Gone", kDomain).isNull());
  ASSERT_TRUE(synchronize(kDomain));
  EXPECT_TRUE(plist::readDictionaryFile(file()) ==
              Value::dictionary({{"Mine", Value::integer(1)}, {"Theirs", Value::integer(3)}}));
}

TEST_F(PrefsTest, DeletingADomainRemovesItsFileAndKeepsAnUnparseableOneAside) {
  EXPECT_TRUE(domains().empty());
  EXPECT_TRUE(deleteDomain("com.example.none"));  // nothing there is no error
  setValue("Key", Value::integer(1), kDomain);
  setValue("Key", Value::integer(1), "com.example.other");
  ASSERT_TRUE(synchronize(kDomain));
  ASSERT_TRUE(synchronize("com.example.other"));
  // In order of name, not of creation: the domain stored second comes first, because "com.e" sorts
  // before "com.o".
  EXPECT_EQ(domains(), (std::vector<std::string>{"com.example.other", kDomain}));

  ASSERT_TRUE(fs::exists(file("com.example.other") + ".lock"));
  ASSERT_TRUE(deleteDomain("com.example.other"));
  EXPECT_FALSE(fs::exists(file("com.example.other")));
  EXPECT_FALSE(fs::exists(file("com.example.other") + ".lock"));
  EXPECT_TRUE(copyValue("Key", "com.example.other").isNull());
  EXPECT_EQ(domains(), (std::vector<std::string>{kDomain}));

  EXPECT_TRUE(writeFile(file(), "not a property list"));
  ASSERT_TRUE(deleteDomain(kDomain));
  EXPECT_EQ(fileContent(file() + ".bad"), "not a property list");
  // The .bad copy is still in the folder, so this also shows that only domain files are listed and
  // not what lies beside them.
  EXPECT_TRUE(domains().empty());
}

TEST_F(PrefsTest, ManagedScopeWritesRootReadableFilesThatTheLookupCounts) {
  const std::string domain = "com.ostrel.Ambrel.managed";
  ::umask(077);
  // The umask of 077 set just above would cut a mode of 0644 to 0600 and 0755 to 0700. The full
  // modes found below therefore show that the store sets them itself, as other users must be able
  // to read managed files.
  setValue("SkipMurmoSetup", Value::boolean(true), domain, Scope::Managed);
  ASSERT_TRUE(synchronize(domain, Scope::Managed));
  ::umask(022);
  const std::string managed = root_ + "/etc/ambrel/managed";
  EXPECT_EQ(modeOf(managed + "/" + domain + ".plist"), 0644u);
  EXPECT_EQ(modeOf(managed), 0755u);
  EXPECT_EQ(modeOf(root_ + "/etc/ambrel"), 0755u);
  EXPECT_TRUE(appBooleanLookup("SkipMurmoSetup", domain));
  // The same domain name exists in both scopes as separate files, and a managed store must not
  // create the user's one.
  EXPECT_FALSE(fs::exists(file(domain)));
  EXPECT_EQ(domains(Scope::Managed), (std::vector<std::string>{domain}));
  EXPECT_TRUE(domains(Scope::User).empty());
}

}  // namespace
}  // namespace vfhost::prefs
